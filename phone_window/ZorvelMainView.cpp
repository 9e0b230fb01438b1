/*
 * Builds a phone's picture with its keys, slot number and window buttons around a screen area, and
 * turns pointer input into phone coordinates. The constructor creates the subviews once; later
 * layout goes through rotateFrameNum, which works from the current frame size and stores the
 * orientation that the coordinate conversion reads. Key, window-button and mouse events end at the
 * delegate, and without one they go no further. Positions count from the bottom left, so H - 30 is
 * near the top edge.
 */
#include "phone_window/ZorvelMainView.h"

#include <algorithm>
#include <cmath>

#include "agent/AgentProtocol.h"
#include "phone_window/NSImage+Stretchable.h"
#include "platform/Localize.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace zv {

namespace {
constexpr EdgeInsets kSkinCaps{40, 40, 40, 40};
// The platform's orange: red 1.0, green 0.5, blue 0.
const QColor kBadgeOrange = QColor::fromRgbF(1.0, 0.5, 0.0);

// Shared by every phone view of the process; touched on the main thread only.
uint32_t g_dragCounter = 0;

// The button comes back without a parent, so the caller must add it. Actions made here capture the
// view, so a button must not outlive it.
Button* makeKey(const Rect& frame, const char* image, const std::string& tooltip,
                std::function<void()> action) {
    auto* b = new Button(frame);
    b->setTitle("");
    b->setImageOnly(true);
    b->setBordered(false);
    b->setButtonType(ButtonType::Switch);
    b->setImage(Image::named(image));
    b->setToolTip(tooltip);
    b->setAction(std::move(action));
    return b;
}
// The earpiece shortened along the phone's edge so that it leaves the slot number (or the window
// buttons) free: at small sizes they would meet, and the number is the only link between a
// window and its row.
Rect earpieceBesideBadge(const Rect& ear, const Rect& badge, bool alongX) {
    constexpr double kGap = 2;
    // The common case: without an overlap the earpiece keeps its full length.
    if (!ear.intersects(badge)) return ear;
    const double start = alongX ? ear.x() : ear.y(), end = alongX ? ear.maxX() : ear.maxY();
    const double bStart = alongX ? badge.x() : badge.y(), bEnd = alongX ? badge.maxX() : badge.maxY();
    double from = start, to = end;
    // Comparing the sums of both ends compares the middles without halving. At W = 164 the upright
    // earpiece spans 47.5 to 167.5 and the number 118 to 138: 256 is not below 215, so the
    // earpiece ends at 116.
    if (bStart + bEnd < start + end)
        from = bEnd + kGap;  // the number lies before the earpiece's middle
    else
        to = bStart - kGap;
    // An obstacle that covers the whole earpiece would give a negative length; it becomes 0
    // instead.
    const double length = std::max(0.0, to - from);
    return alongX ? Rect(from, ear.y(), length, ear.height()) : Rect(ear.x(), from, ear.width(), length);
}
}  // namespace

// Indexed by orientation 0 to 3. Orientations 0 and 2 share their skins and menu key, as do 1 and
// 3; the earpiece and the back key have a picture for each.
const std::array<ZorvelMainView::OrientationImages, 4> ZorvelMainView::imageArr = {{
    {"bg_phone_up", "bg_phone_up_yellow", "headphone", "btn_menu", "btn_back"},
    {"bg_phone_left", "bg_phone_left_yellow", "headphone1", "btn_menu_left", "btn_back_left"},
    {"bg_phone_up", "bg_phone_up_yellow", "headphone2", "btn_menu", "btn_back_down"},
    {"bg_phone_left", "bg_phone_left_yellow", "headphone3", "btn_menu_left", "btn_back_right"},
}};

// The counter is unsigned so that running over is well defined; past 2147483647 this result turns
// negative.
int32_t ZorvelMainView::dragCount() { return static_cast<int32_t>(g_dragCounter); }

ZorvelMainView::ZorvelMainView(const Rect& frame) : ZorvelBaseView(frame) { createSubviewFrame(frame); }

ZorvelMainView::~ZorvelMainView() = default;

// The picture is made for the frame size at the time of the call, so a resized view needs another
// call; rotateFrameNum makes it. phoneImageV must already exist.
void ZorvelMainView::setSkin(const char* name) {
    skinName_ = name;
    const Rect f = frame();
    phoneImageV->setImage(
        stretchableImageWithSize(Image::named(name), Size{f.width(), f.height()}, kSkinCaps));
}

void ZorvelMainView::createSubviewFrame(const Rect& F) {
    const double W = F.width(), H = F.height();
    isMainControl_ = false;
    flag_ = 0;

    // Created first because setSkin writes to it and the overlay becomes its child.
    phoneImageV = new ImageView(F);
    phoneImageV->setImageScaling(ImageScaling::AxesIndependently);
    addSubview(phoneImageV);
    setSkin("bg_phone_up");

    winBtn = new CustomWindowButtonView(Rect(10, H - 26, 100, 20));
    winBtn->delegate = this;
    addSubview(winBtn);

    // The screen area lets the pointer through: presses reach the overlay below it (whose
    // reconnect button must stay clickable) or the phone frame, and travel up to this view.
    screenView = new View(Rect(F.x(), F.y() + 45, W, H - 84));
    screenView->setIgnoresMouseEvents(true);
    addSubview(screenView);
    // Children of screenView are placed in its own coordinates, so the area starts at 0, 0 and not
    // at the frame's origin.
    const Rect area(0, 0, screenView->frame().width(), screenView->frame().height());
    imageBG = new ZorvelAndroidScreenView(area);
    screenView->addSubview(imageBG);
    imageScreenView = new ImageView(imageBG->frame());
    imageScreenView->setImageScaling(ImageScaling::AxesIndependently);
    screenView->addSubview(imageScreenView);

    unconnectView = new ZVUnConnectView(screenView->frame());
    unconnectView->delegate = this;
    // The overlay is a child of the skin, not of screenView, so it lies below the screen area and
    // is hidden together with the skin.
    phoneImageV->addSubview(unconnectView);

    toolBtn = makeKey(Rect(W - 40, H - 30, 20, 20), "close007", L("工具栏"), [this] { toolBtnAct(); });
    // True means that the next click hides the tool bar; it has to agree with the close007 picture
    // set above.
    toolBtnState_ = true;
    addSubview(toolBtn);
    menuLeftBtn = makeKey(Rect(40, 5, 30, 30), "btn_menu", "菜单键", [this] { menuLeftAct(); });
    addSubview(menuLeftBtn);
    menuMidBtn = makeKey(Rect(155, 5, 30, 30), "btn_home", L("home键"), [this] { menuMidAct(); });
    addSubview(menuMidBtn);
    // Takes the same corner as menuMidBtn; setPhoneStyle shows one of the two and hides the other.
    menuMidBtniOS = makeKey(Rect(155, 5, 40, 40), "home_apple60", L("home键"), [this] { menuMidActiOS(); });
    menuMidBtniOS->setEnabled(false);
    addSubview(menuMidBtniOS);
    menuRightBtn = makeKey(Rect(270, 5, 30, 30), "btn_back", L("返回键"), [this] { menuRightAct(); });
    addSubview(menuRightBtn);

    textF = new TextField(Rect(W - 70, H - 30, 20, 20));
    textF->setText("1");
    textF->setAlignment(TextAlignment::Center);
    textF->setFontSize(10);
    textF->setTextColor(Qt::white);
    textF->setBackgroundColor(kBadgeOrange);
    textF->setDrawsBackground(true);
    textF->setEditable(false);
    addSubview(textF);

    phoneTypeV = new ImageView(Rect(W - 95, H - 30, 20, 20));
    phoneTypeV->setImage(Image::named("Android_24"));
    addSubview(phoneTypeV);

    phoneHeadimageV = new ImageView(Rect(105, H - 30, 100, 20));
    phoneHeadimageV->setImage(Image::named("headphone"));
    addSubview(phoneHeadimageV);
}

// Lays out the whole view for orientation o, and is also the way to apply a new size or skin. An o
// outside 0 to 3 is stored as it is but laid out like 0, which matches the default case of
// screenPoint2PhonePoint.
void ZorvelMainView::rotateFrameNum(int64_t o) {
    const double W = frame().width(), H = frame().height();
    // Scale against a width of 328, also when the phone lies sideways. At W = 164 k is 0.5, and
    // the home key's 155 becomes 77.5.
    const double k = W / 328;
    const size_t i = (o >= 0 && o <= 3) ? size_t(o) : 0;
    const OrientationImages& pics = imageArr[i];

    screenOrientation_ = o;
    phoneImageV->setFrame(Rect(0, 0, W, H));
    setSkin(isMainControl_ ? pics.masterSkin : pics.skin);

    if (i % 2 == 0)
        screenView->setFrame(Rect(0, 45, W, H - 86));
    else
        screenView->setFrame(Rect(42, 0, W - 84, H));
    const Rect area(0, 0, screenView->frame().width(), screenView->frame().height());
    imageBG->setFrame(area);
    imageScreenView->setFrame(area);

    textF->setFontSize(9);

    // flag_ holds the orientation of the last turn, so a call for a new size or skin leaves the
    // pictures' rotation alone.
    if (o != flag_) {
        flag_ = o;
        imageBG->rotateByAngle(90);
        imageScreenView->rotateByAngle(90);
    }

    phoneHeadimageV->setImage(Image::named(pics.earpiece));
    menuLeftBtn->setImage(Image::named(pics.menuKey));
    menuRightBtn->setImage(Image::named(pics.backKey));

    struct Layout {
        Rect tool, badge, logo, menu, home, homeiOS, back, earpiece, buttons;
    };
    // The tool-bar button, the slot number and the phone's logo stand in a row along the top edge;
    // however small the phone, each keeps its whole 20 points beside the next.
    auto apart = [k](double scaled, double least) { return std::max(scaled * k, least); };
    // The window buttons' row: three 15-point buttons 20 points apart. It ends inside the phone.
    constexpr double kButtonsLength = 55;
    // At W = 328 the row starts at 288, 258 and 233. At W = 164 the scaled steps 20, 15 and 12.5
    // are too small, so the minimums 24, 22 and 22 give 140, 118 and 96.
    const double toolX0 = W - apart(40, 24), badgeX0 = toolX0 - apart(30, 22), logoX0 = badgeX0 - apart(25, 22);
    const double toolX2 = 15 * k, badgeX2 = toolX2 + apart(30, 22), logoX2 = badgeX2 + apart(20, 20);
    // Orientation 1 stacks the three downwards from the top left corner, orientation 3 upwards
    // from the bottom right one. With k = 1 the latter gives 8, 30 and 50.
    const double toolY1 = H - apart(15, 22), badgeY1 = toolY1 - apart(15, 22), logoY1 = badgeY1 - apart(10, 20);
    const double toolY3 = 8 * k, badgeY3 = toolY3 + apart(17, 22), logoY3 = badgeY3 + apart(10, 20);
    // The index is the orientation. The phone's top edge is at the top, left, bottom and right in
    // turn, and the keys stand on the opposite side. In the last two, std::min moves the window
    // buttons inwards on small phones: at W = 164 orientation 2 takes 103 rather than 119.
    const Layout layouts[4] = {
        {Rect(toolX0, H - 30, 20, 20), Rect(badgeX0, H - 30, 20, 20), Rect(logoX0, H - 30, 20, 20),
         Rect(40 * k, 12 * k, 25, 25), Rect(155 * k, 12 * k, 25, 25), Rect(155 * k, 4 * k, 40, 40),
         Rect(270 * k, 12 * k, 25, 25), Rect(95 * k, H - 30, 120, 20),
         // At least the three buttons, however small the phone.
         Rect(12 * k, H - 27, std::max(100 * k, kButtonsLength), std::max(20 * k, 20.0))},
        {Rect(10, toolY1, 20, 20), Rect(10, badgeY1, 20, 20), Rect(10, logoY1, 20, 20),
         Rect(W - 35, 10 * k, 30, 30), Rect(W - 35, 70 * k, 30, 30), Rect(W - 35, 70 * k, 40, 40),
         Rect(W - 35, 130 * k, 30, 30), Rect(5, 45 * k, 20, 120), Rect(10, 3 * k, 20, 100)},
        {Rect(toolX2, 15, 20, 20), Rect(badgeX2, 15, 20, 20), Rect(logoX2, 15, 20, 20),
         Rect(270 * k, H - 35, 30, 30), Rect(155 * k, H - 35, 30, 30), Rect(155 * k, H - 35, 40, 40),
         Rect(40 * k, H - 35, 30, 30), Rect(90 * k, 15, 110, 20),
         Rect(std::min(W - 90 * k, W - 12 * k - kButtonsLength), 17, 80, 20)},
        {Rect(W - 25, toolY3, 20, 20), Rect(W - 25, badgeY3, 20, 20), Rect(W - 25, logoY3, 20, 20),
         Rect(6, 10 * k, 25, 25), Rect(6, 70 * k, 25, 25), Rect(6, 70 * k, 40, 40), Rect(6, 130 * k, 25, 25),
         Rect(W - 28, 45 * k, 20, 120), Rect(W - 25, std::min(H - 42 * k, H - 12 * k - kButtonsLength), 20, 100)},
    };
    const Layout& L = layouts[i];
    toolBtn->setFrame(L.tool);
    textF->setFrame(L.badge);
    phoneTypeV->setFrame(L.logo);
    menuLeftBtn->setFrame(L.menu);
    menuMidBtn->setFrame(L.home);
    menuMidBtniOS->setFrame(L.homeiOS);
    menuRightBtn->setFrame(L.back);
    winBtn->setFrame(L.buttons);

    // Comes before the loop below, which reads the frames of the three buttons to find the room
    // they take.
    winBtn->rotatNum(o);
    // The earpiece gives way to the slot number and to the window buttons.
    double left = L.buttons.maxX(), bottom = L.buttons.maxY(), right = L.buttons.x(), top = L.buttons.y();
    // The box starts inside out, left at the row's right end and right at its left end, so that
    // the buttons' own frames set the limits. Adding the origin of L.buttons brings them into this
    // view's coordinates.
    for (Button* b : {winBtn->closeButton, winBtn->minitButton, winBtn->zoomButton}) {
        const Rect r = b->frame();
        left = std::min(left, L.buttons.x() + r.x());
        bottom = std::min(bottom, L.buttons.y() + r.y());
        right = std::max(right, L.buttons.x() + r.maxX());
        top = std::max(top, L.buttons.y() + r.maxY());
    }
    // The buttons' box is used, not winBtn's whole frame: at k = 1 that frame reaches x = 112,
    // beyond the earpiece's start at 95, and would shorten it even where no button stands.
    const Rect buttons(left, bottom, right - left, top - bottom);
    const bool alongX = i % 2 == 0;
    phoneHeadimageV->setFrame(
        earpieceBesideBadge(earpieceBesideBadge(L.earpiece, L.badge, alongX), buttons, alongX));

    // Has to follow the new screen area. The same numbers fit although the parents differ, because
    // phoneImageV now starts at 0, 0.
    unconnectView->setFrame(screenView->frame());
    unconnectView->resizeSubviewFrame();
}

// The skin depends on both this flag and the orientation, so the full layout is run again with the
// stored orientation.
void ZorvelMainView::setMainViewControl(bool mainControl) {
    isMainControl_ = mainControl;
    rotateFrameNum(screenOrientation_);
}

// 0 is Android, 1 is iOS; any other value leaves the view as it was.
void ZorvelMainView::setPhoneStyle(int64_t style) {
    if (style != 0 && style != 1) return;
    const bool ios = style == 1;
    phoneTypeV->setImage(Image::named(ios ? "apple_24" : "Android_24"));
    menuMidBtniOS->setHidden(!ios);
    menuLeftBtn->setHidden(ios);
    menuMidBtn->setHidden(ios);
    menuRightBtn->setHidden(ios);
}

// Only the keys of the given style are touched, so leaving full screen does not bring up the other
// style's keys. Here any style but 1 counts as Android.
void ZorvelMainView::fullScreenHide(bool hide, int64_t phoneStyle) {
    if (phoneStyle == 1) {
        menuMidBtniOS->setHidden(hide);
    } else {
        menuLeftBtn->setHidden(hide);
        menuRightBtn->setHidden(hide);
        menuMidBtn->setHidden(hide);
    }
    // screenView is left out on purpose of the list's effect: the phone's picture stays while
    // everything around it goes.
    for (View* v :
         std::initializer_list<View*>{phoneTypeV, phoneImageV, textF, toolBtn, phoneHeadimageV, winBtn})
        v->setHidden(hide);
}

void ZorvelMainView::zvMVfullScreenBtnHide(bool enabled) { winBtn->customWVfullScreenBtnHide(enabled); }

void ZorvelMainView::toolBtnAct() {
    // The picture and the state change before the delegate is told, and they change without a
    // delegate too.
    if (toolBtnState_) {
        toolBtn->setImage(Image::named("close008"));
        toolBtnState_ = false;
        if (delegate) delegate->toolActIsHidden(true);
    } else {
        toolBtn->setImage(Image::named("close007"));
        toolBtnState_ = true;
        if (delegate) delegate->toolActIsHidden(false);
    }
}

void ZorvelMainView::menuLeftAct() {
    if (delegate) delegate->menuLeftAct();
}

void ZorvelMainView::menuMidAct() {
    if (delegate) delegate->menuMidAct();
}

void ZorvelMainView::menuRightAct() {
    if (delegate) delegate->menuRightAct();
}

// winBtn has this view as its delegate, so its close, minimise and full-screen clicks arrive here
// and are passed on.
void ZorvelMainView::closeAct() {
    if (delegate) delegate->closeAct();
}

void ZorvelMainView::minimizeAct() {
    if (delegate) delegate->minimizeAct();
}

void ZorvelMainView::fullScreenAct() {
    if (delegate) delegate->fullScreenAct();
}

void ZorvelMainView::reconnectZVUn() {
    if (delegate) delegate->reconnectZVMV();
}

// Turns a point in the screen area, rows from the bottom, into a pixel of the upright phone
// picture, rows from the top. With a 1000 × 2000 stream, (50, 300) in a 200 × 400 area gives (250,
// 500); in orientation 1, (100, 50) in a 400 × 200 area gives the same pixel. Nothing is clamped,
// so points outside the area give values outside the picture.
Point ZorvelMainView::screenPoint2PhonePoint(Point p, const Rect& rect) const {
    const double w = rect.width(), h = rect.height();
    // An empty area would mean a division by zero.
    if (w <= 0 || h <= 0) return Point{0, 0};
    // These are the stream's sizes set on imageBG, not its size as a view; while they are 0 the
    // result is 0 too.
    const double Ws = imageBG->width(), Hs = imageBG->height();
    const double x = p.x, y = p.y;
    switch (screenOrientation_) {
        case 1:
            return Point{Ws * y / h, Hs * x / w};
        case 2:
            return Point{Ws * (w - x) / w, Hs * y / h};
        case 3:
            return Point{Ws * (h - y) / h, Hs * (w - x) / w};
        default:
            return Point{Ws * x / w, Hs * (h - y) / h};
    }
}

// Event positions belong to this view, so the area's origin is taken off before the conversion.
Point ZorvelMainView::phonePointFor(const MouseEvent& event) const {
    const Rect area = screenView->frame();
    const Point q{event.locationInView.x - area.x(), event.locationInView.y - area.y()};
    return screenPoint2PhonePoint(q, area);
}

void ZorvelMainView::mouseDown(const MouseEvent& event) {
    ZorvelBaseView::mouseDown(event);  // the window notes where a move would start
    // Decided once per press and kept until the next: drags and the release follow where the press
    // began, even after the pointer has left the area.
    mouseDownInImageBG_ = screenView->frame().contains(event.locationInView);
    if (mouseDownInImageBG_ && delegate) delegate->zorvelMouseDown(phonePointFor(event));
}

void ZorvelMainView::mouseUp(const MouseEvent& event) {
    ZorvelBaseView::mouseUp(event);
    // A press that was sent to the phone gets its release wherever the button is let go, so no
    // touch stays down.
    if (mouseDownInImageBG_ && delegate) delegate->zorvelMouseUp(phonePointFor(event));
}

void ZorvelMainView::mouseDragged(const MouseEvent& event) {
    if (!mouseDownInImageBG_) {
        ZorvelBaseView::mouseDragged(event);  // the window moves
        return;
    }
    // Every third drag is sent, to keep the traffic down: of counts 1 to 6, only 3 and 6. The
    // count does not restart with a press, so a short drag may send nothing before its release,
    // which carries the final position.
    ++g_dragCounter;
    if (static_cast<int32_t>(g_dragCounter) % 3 == 0 && delegate)
        delegate->zorvelMouseDragged(phonePointFor(event));
}

void ZorvelMainView::scrollWheel(const MouseEvent& event) {
    const double d = event.deltaY;
    // Tiny movements are dropped. The limit is the float 0.1 widened to double, so a float delta
    // of exactly 0.1 still passes.
    if (std::fabs(d) < double(0.1f)) return;
    // Only the direction counts: each event sends one key code, however large its delta.
    if (delegate) delegate->zorvelScrollWheel(d > 0 ? agent::kKeyCodeUp : agent::kKeyCodeDown);
}

// The window under the pointer becomes the key window without a click, so key presses go to that
// phone; mouseExited gives this up again.
void ZorvelMainView::mouseEntered(const MouseEvent&) {
    if (Window* w = window()) w->becomeKeyWindow();
}

void ZorvelMainView::mouseExited(const MouseEvent&) {
    if (Window* w = window()) w->resignKeyWindow();
    Application::shared().activateIgnoringOtherApps(false);
}

}  // namespace zv
