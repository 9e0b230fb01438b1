/*
 * Shows the overlay that covers the phone's screen while no pictures arrive: connecting,
 * downloading, shutting down or failed. All subviews are built once in the constructor, and
 * changeState() then switches between the looks by hiding, showing and relabelling them. Entering
 * state 1 also tells the delegate, which may start a connection, so that state is more than a
 * change of appearance. The reconnect button and a finished download both go through it.
 */
#include "phone_window/ZVUnConnectView.h"

#include "platform/Localize.h"

namespace zv {

namespace {
// The overlay lies on the phone's dark, switched-off screen.
const QColor kTitleColor(0xf2, 0xf4, 0xf7);
const QColor kCausesColor(0xb4, 0xbb, 0xc5);
const QColor kStatusColor(0xd5, 0xda, 0xe1);
}  // namespace

// Each line is looked up for translation separately and then joined, so one cause can change
// without touching the others.
std::string ZVUnConnectView::causesText() {
    return L("-您的手机未连接到电脑") + "\r\n" + L("-数据线有可能老化、破坏或不具有传输功能") + "\r\n" +
           L("-部分手机连接电脑后，需要切换成MTP存储设备") + "\r\n" +
           L("-您的手机可能没有将USB调试模式打开") + "\r\n" +
           L("-您的手机后台可能有大量程序运行，导致连接超时");
}

ZVUnConnectView::ZVUnConnectView(const Rect& frame) : View(frame) { createSubviewFrame(frame); }

// The initial visibility matches state 1, with only the picture and the loading text shown, but
// the delegate is not called for it.
void ZVUnConnectView::createSubviewFrame(const Rect& frame) {
    const double W = frame.width(), H = frame.height();

    textViewTitle = new TextField(Rect(20, H - 100, W - 40, 50));
    textViewTitle->setText(L("未连接"));
    textViewTitle->setFontSize(16);
    textViewTitle->setTextColor(kTitleColor);
    textViewTitle->setWraps(true);
    textViewTitle->setSelectable(false);
    textViewTitle->setHidden(true);
    addSubview(textViewTitle);

    textViewConnect = new TextField(Rect(20, H - 130, W - 40, 50));
    textViewConnect->setText(causesText());
    textViewConnect->setFontSize(12);
    textViewConnect->setTextColor(kCausesColor);
    textViewConnect->setWraps(true);
    // Five lines at 12 points need at least 60 points of height, more than the frame's 50, so the
    // text has to run on below it.
    textViewConnect->setOverflowsDownward(true);
    textViewConnect->setSelectable(false);
    textViewConnect->setHidden(true);
    addSubview(textViewConnect);

    imageConnect = new ImageView(Rect(0, 0, W, H));
    imageConnect->setImage(Image::named("loading"));
    addSubview(imageConnect);

    textViewLoading = new TextField(Rect(20, 150, W - 40, 50));
    textViewLoading->setText(L("正在连接您的手机"));
    textViewLoading->setAlignment(TextAlignment::Center);
    textViewLoading->setFontSize(14);
    textViewLoading->setTextColor(kStatusColor);
    textViewLoading->setWraps(true);
    textViewLoading->setSelectable(false);
    addSubview(textViewLoading);

    buttonConnect = new Button(Rect(W / 2 - 70, 50, 140, 45));
    buttonConnect->setTitle(L("重新连接"));
    buttonConnect->setBordered(false);
    buttonConnect->setImage(Image::named("connect_error_btn_blue"));
    setTextColor(buttonConnect, Qt::white);
    buttonConnect->setAction([this] { onBtnButtonConnect(); });
    buttonConnect->setHidden(true);
    addSubview(buttonConnect);

    progress = new ProgressIndicator(Rect(20, 150, W - 40, 20));
    progress->setIndeterminate(false);
    progress->setHidden(true);
    addSubview(progress);
}

// Works from the view's own frame, so the new frame must be set before this is called. The button
// stays centred: at a width of 330 it spans 115 to 215.
void ZVUnConnectView::resizeSubviewFrame() {
    const double W = frame().width(), H = frame().height();
    textViewTitle->setFrame(Rect(20, H - 100, W - 40, 50));
    textViewConnect->setFrame(Rect(20, H - 150, W - 40, 50));
    imageConnect->setFrame(Rect(0, 0, W, H));
    textViewLoading->setFrame(Rect(20, 150, W - 40, 50));
    buttonConnect->setFrame(Rect(W / 2 - 50, 50, 100, 35));
}

void ZVUnConnectView::changeState(unsigned long state) {
    switch (state) {
        case 1:
            imageConnect->setImage(Image::named("loading"));
            textViewLoading->setHidden(false);
            // Called on every entry into state 1, whoever asked for it; telling a user's request
            // from the window's own change is left to the receiver.
            if (delegate) delegate->reconnectZVUn();
            textViewTitle->setHidden(true);
            textViewConnect->setHidden(true);
            buttonConnect->setHidden(true);
            progress->setHidden(true);
            textViewLoading->setText(L("正在连接您的手机"));
            break;
        // Builds on the look of state 1: only the bar and the wording change, so the loading text
        // must already be visible.
        case 3:
            progress->setHidden(false);
            textViewLoading->setText(L("正在下载插件..."));
            break;
        case 4:
            textViewLoading->setText(L("正在关机..."));
            textViewLoading->setHidden(false);
            break;
        // Any other number, 0 and 2 included, gives the failure look with the causes and the
        // reconnect button.
        default:
            imageConnect->setImage(Image::named("CONNECT_ERROR_1"));
            textViewLoading->setHidden(true);
            progress->setHidden(true);
            textViewTitle->setHidden(false);
            textViewConnect->setHidden(false);
            buttonConnect->setHidden(false);
            break;
    }
}

// 0.42 sets the bar to 42 and keeps state 3; 1.0 gives 100 and moves to state 1, which hides the
// bar and notifies the delegate.
void ZVUnConnectView::setProgressValue(double fraction) {
    const double percent = fraction * 100;
    progress->setDoubleValue(percent);
    changeState(percent < 100 ? 3 : 1);
}

// The text stays until the next call, as changeState() only hides or shows it.
void ZVUnConnectView::setCauses(const std::string& text) { textViewConnect->setText(text); }

// Bypasses the window's showOverlayState(), so its flag is not set and the callback counts as a
// request to reconnect.
void ZVUnConnectView::onBtnButtonConnect() { changeState(1); }

void ZVUnConnectView::setTextColor(Button* button, const QColor& color) {
    if (!button) return;
    button->setTitleColor(color);
    button->update();
}

}  // namespace zv
