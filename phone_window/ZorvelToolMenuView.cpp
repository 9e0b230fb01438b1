/*
 * Lays out a vertical strip of picture buttons and turns presses into delegate calls, while
 * counting zoom and rotation steps itself. The zoom and rotate buttons go through the view's own
 * methods, so a press and a call from outside change the counters alike. Full screen sets the zoom
 * level aside and restores it on leaving; initialInterface replays single steps until zoom and
 * orientation are back at their start. The counters are not read back from the delegate, so they
 * match the phone window only while its zooming and rotating pass through here.
 */
#include "phone_window/ZorvelToolMenuView.h"

#include "phone_window/NSImage+Stretchable.h"
#include "platform/Localize.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/TextField.h"

namespace zv {

namespace {
constexpr EdgeInsets kBackgroundInsets{1, 2, 1, 2};
}

// The device type is not used here; ToolButtonEnabled gets it again when the buttons are switched
// on.
ZorvelToolMenuView::ZorvelToolMenuView(const Rect& frame, int32_t) : ZorvelBaseView(frame) {
    createSubview();
}

// The zv:: prefix is needed: inside the class the plain name finds this member, not the free
// function, which takes the image first.
Image ZorvelToolMenuView::stretchableImageWithSize(Size size, EdgeInsets insets, const Image& image) {
    return zv::stretchableImageWithSize(image, size, insets);
}

// Places a button by its distance from the top, though y counts from the bottom: in a strip 600
// high, yFromTop 45 gives y 555, so the 25 high button ends 20 below the top edge. The height is
// read once, so a later resize does not move it.
Button* ZorvelToolMenuView::makeButton(double x, double yFromTop, double width, const char* tooltip,
                                       const char* grayImage) {
    const double h = frame().height();
    auto* b = new Button(Rect(x, h - yFromTop, width, 25));
    b->setButtonType(ButtonType::Radio);
    b->setTitle("");
    b->setImageOnly(true);
    if (tooltip) b->setToolTip(L(tooltip));
    b->setEnabled(false);
    b->setImage(Image::named(grayImage));
    addSubview(b);
    return b;
}

void ZorvelToolMenuView::createSubview() {
    rotateTime_ = 0;
    changeSizeTime_ = 4;
    recordChangeSizeTime_ = 4;
    const double w = frame().width();
    imageBG = new ImageView(Rect(0, 0, w, frame().height()));
    imageBG->setAlphaValue(0.4);
    imageBG->setImageScaling(ImageScaling::AxesIndependently);
    addSubview(imageBG);
    renderBackground();

    powerBtn = makeButton(18, 45, 30, "电源", "ToolMenu_power_gray");
    rotateBtn = makeButton(18, 80, w - 25, "旋转", "ToolMenu_revolve_gray");
    enlargeBtn = makeButton(18, 115, w - 25, "放大", "ToolMenu_zoomin_gray");
    narrowBtn = makeButton(18, 150, w - 25, "缩小", "ToolMenu_zoomout_gray");
    screenShotBtn = makeButton(15, 185, w - 25, "截图", "ToolMenu_screenshot_gray");
    recordBtn = makeButton(18, 220, w - 25, "录像", "ToolMenu_record_gray");
    fileBtn = makeButton(18, 255, 25, "截图文件", "ToolMenu_file_gray");
    androidBtn = makeButton(18, 290, 25, nullptr, "ToolMenu_install_apk_gray");
    recordScriptBtn = makeButton(18, 325, 25, nullptr, "ToolMenu_recordScript_gray");
    scriptListBtn = makeButton(18, 360, 25, nullptr, "ToolMenu_scriptList_gray");
    trasnFileBtn = makeButton(18, 395, 25, nullptr, "ToolMenu_trasnFile_gray");
    addressListBtn = makeButton(18, 430, 25, nullptr, "ToolMenu_address_list_gray");
    settingBtn = makeButton(18, 465, 25, "设置", "ToolMenu_setting_gray");
    aboutBtn = makeButton(18, 500, 30, "关于", "ToolMenu_about_gray");

    powerBtn->setAction([this] {
        if (delegate) delegate->toolPowerAct();
    });
    // True marks a press by the user; initialInterface passes false for the steps it makes itself.
    rotateBtn->setAction([this] { rotateActMouseFollow(true); });
    enlargeBtn->setAction([this] { enlargeActMouseFollow(true); });
    narrowBtn->setAction([this] { narrowActMouseFollow(true); });
    screenShotBtn->setAction([this] {
        if (delegate) delegate->toolScreenShotAct();
    });
    recordBtn->setAction([this] {
        if (delegate) delegate->toolRecordAct(recordBtn);
    });
    fileBtn->setAction([this] {
        if (delegate) delegate->toolFileAct();
    });
    aboutBtn->setAction([this] {
        if (delegate) delegate->toolAboutAct();
    });

    // The clock sits inside the record button's pill: a child view is cut off at its button's
    // edges, so a field overhanging the button would lose the top half of its digits.
    const Rect pill = recordBtn->frame();
    recordTimeField = new TextField(Rect(0, 0, pill.width(), pill.height()));
    recordTimeField->setEditable(false);
    recordTimeField->setBordered(false);
    recordTimeField->setDrawsBackground(false);
    recordTimeField->setAlignment(TextAlignment::Center);
    recordTimeField->setBold(true);
    recordTimeField->setFontSize(10);
    recordTimeField->setTextColor(Qt::black);
    recordTimeField->setHidden(true);
    recordBtn->addSubview(recordTimeField);
}

// Builds the picture anew for the present size. setFrame only resizes the view around the old
// picture, so after a resize the fitting one comes with the next ToolButtonEnabled.
void ZorvelToolMenuView::renderBackground() {
    Size size = frame().size;
    imageBG->setFrame(Rect(0, 0, size.width, size.height));
    imageBG->setImage(stretchableImageWithSize(size, kBackgroundInsets, Image::named("ToolMenu_bg")));
}

void ZorvelToolMenuView::setFrame(const Rect& frame) {
    ZorvelBaseView::setFrame(frame);
    if (imageBG) imageBG->setFrame(Rect(0, 0, frame.width(), frame.height()));
}

void ZorvelToolMenuView::setButton(Button* button, bool enabled, const char* image) {
    button->setEnabled(enabled);
    button->setImage(Image::named(image));
}

// With a deviceType other than 0, switching on leaves the record button as it was, while switching
// off greys it for every type.
void ZorvelToolMenuView::ToolButtonEnabled(bool enabled, int32_t deviceType) {
    // The screenshot button changes only its column: the strip may have been resized since its
    // buttons were laid out, and they all keep their distance from its bottom.
    const double w = frame().width();
    const double y = screenShotBtn->frame().y();
    if (enabled) {
        setButton(powerBtn, true, "ToolMenu_power");
        setButton(rotateBtn, true, "ToolMenu_revolve");
        setButton(enlargeBtn, true, "ToolMenu_zoomin");
        setButton(narrowBtn, true, "ToolMenu_zoomout");
        setButton(fileBtn, true, "ToolMenu_File");
        setButton(aboutBtn, true, "ToolMenu_about");
        if (deviceType == 0) setButton(recordBtn, true, "ToolMenu_record");
        setButton(screenShotBtn, true, "ToolMenu_screenshot");
        screenShotBtn->setFrame(Rect(15, y, w - 25, 25));
    } else {
        setButton(powerBtn, false, "ToolMenu_power_gray");
        setButton(rotateBtn, false, "ToolMenu_revolve_gray");
        setButton(enlargeBtn, false, "ToolMenu_zoomin_gray");
        setButton(narrowBtn, false, "ToolMenu_zoomout_gray");
        setButton(fileBtn, false, "ToolMenu_file_gray");
        setButton(aboutBtn, false, "ToolMenu_about_gray");
        setButton(screenShotBtn, false, "ToolMenu_screenshot_gray");
        screenShotBtn->setFrame(Rect(18, y, w - 25, 25));
        setButton(recordBtn, false, "ToolMenu_record_gray");
    }
    renderBackground();
}

// Goes one step smaller, down to level 8. From 7 the delegate is called, the level becomes 8 and
// the button greys; at 8 a further call reaches no delegate. The delegate runs before the count
// changes, so it still reads the old level from changeSizeTime().
void ZorvelToolMenuView::narrowActMouseFollow(bool follow) {
    if (changeSizeTime_ <= 7) {
        if (delegate) delegate->toolNarrowActMouseFollow(follow);
        enlargeBtn->setEnabled(true);
        changeSizeTime_ += 1;
        enlargeBtn->setImage(Image::named("ToolMenu_zoomin"));
    }
    if (changeSizeTime_ >= 8) setButton(narrowBtn, false, "ToolMenu_zoomout_gray");
}

// The mirror of narrowActMouseFollow, ending at level 0: from 1 the delegate is called, the level
// becomes 0 and the enlarge button greys.
void ZorvelToolMenuView::enlargeActMouseFollow(bool follow) {
    if (changeSizeTime_ != 0) {
        narrowBtn->setEnabled(true);
        if (delegate) delegate->toolEnlargeActMouseFollow(follow);
        changeSizeTime_ -= 1;
        narrowBtn->setImage(Image::named("ToolMenu_zoomout"));
    }
    if (changeSizeTime_ <= 0) setButton(enlargeBtn, false, "ToolMenu_zoomin_gray");
}

// Counts round through the four orientations: after 3 comes 0.
void ZorvelToolMenuView::rotateActMouseFollow(bool follow) {
    if (delegate) delegate->toolRotateActMouseFollow(follow);
    rotateTime_ = (rotateTime_ + 1) % 4;
}

// Full screen counts as level 0, so only shrinking is offered. Entering at level 6 saves 6 and
// sets 0; leaving puts 6 back, whatever steps were made in between. Calls must come in pairs:
// entering twice would save the 0 and lose the real level.
void ZorvelToolMenuView::toolFullScreenState(bool entering) {
    if (entering) {
        setButton(narrowBtn, true, "ToolMenu_zoomout");
        setButton(enlargeBtn, false, "ToolMenu_zoomin_gray");
        recordChangeSizeTime_ = changeSizeTime_;
        changeSizeTime_ = 0;
        return;
    }
    changeSizeTime_ = recordChangeSizeTime_;
    if (changeSizeTime_ == 0) {
        setButton(enlargeBtn, false, "ToolMenu_zoomin_gray");
        setButton(narrowBtn, true, "ToolMenu_zoomout");
    } else {
        setButton(enlargeBtn, true, "ToolMenu_zoomin");
        if (changeSizeTime_ == 8)
            setButton(narrowBtn, false, "ToolMenu_zoomout_gray");
        else
            setButton(narrowBtn, true, "ToolMenu_zoomout");
    }
}

// Returns to level 4 and orientation 0 by single steps, as the delegate has no operation that sets
// a level directly. From level 1 that is three narrowing steps, from 6 two enlarging ones, and
// from orientation 3 one more rotation. The counters move without a delegate too, so the loops
// end.
void ZorvelToolMenuView::initialInterface() {
    if (changeSizeTime_ <= 3) {
        while (changeSizeTime_ < 4) {
            if (delegate) delegate->toolNarrowActMouseFollow(false);
            changeSizeTime_ += 1;
        }
        recordChangeSizeTime_ = 4;
    } else if (changeSizeTime_ >= 5) {
        while (changeSizeTime_ > 4) {
            if (delegate) delegate->toolEnlargeActMouseFollow(false);
            changeSizeTime_ -= 1;
        }
        recordChangeSizeTime_ = 4;
    }
    while (rotateTime_ != 0) {
        if (delegate) delegate->toolRotateActMouseFollow(false);
        rotateTime_ = (rotateTime_ + 1) % 4;
    }
}

// Changes only the picture and the clock's visibility; the time text is not set here.
void ZorvelToolMenuView::toolRecordStateChange(bool recording) {
    recordBtn->setImage(Image::named(recording ? "RightMenu_clearColor" : "ToolMenu_record"));
    recordTimeField->setHidden(!recording);
}

}  // namespace zv
