/*
 * Announces a newer version in a window that is built once and then reused. The caller stores the
 * version details first and then shows the window; the first request for the window creates the
 * controls and fills them from those details. Both buttons end by hiding the window, and the
 * download button tries to open the product page before that.
 */
#include "app/UpgradeWindowController.h"

#include <QString>

#include "app/ZorvelAboutWindow.h"
#include "platform/Localize.h"
#include "platform/SystemLog.h"
#include "platform/ui/Button.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "platform/ui/Workspace.h"

namespace zv {

namespace {
// Fills the one "%@" of a format with the text.
std::string fill(const std::string& format, const std::string& text) {
    std::string out = format;
    size_t at = out.find("%@");
    // Replaces the first "%@" only: "V%@" with "2.1" becomes "V2.1". A format without one comes
    // back unchanged.
    if (at != std::string::npos) out.replace(at, 2, text);
    return out;
}
}  // namespace

UpgradeWindowController& UpgradeWindowController::defaultController() {
    static UpgradeWindowController* shared = new UpgradeWindowController();
    return *shared;
}

Window* UpgradeWindowController::window() {
    // Later calls return here, so the controls are neither built nor filled a second time.
    if (window_) return window_;
    window_ = new Window(Rect(0, 0, 420, 300));
    window_->setTitle(L("软件更新"));
    View* content = window_->contentView();
    labVersion = new TextField(Rect(20, 255, 380, 24));
    labVersion->setFontSize(16);
    labVersion->setBold(true);
    labOldVersion = new TextField(Rect(20, 230, 380, 20));
    tvUpgradeInfo = new TextField(Rect(20, 64, 380, 156));
    tvUpgradeInfo->setWraps(true);
    tvUpgradeInfo->setBordered(true);
    btnNexttime = new Button(Rect(200, 16, 100, 32));
    btnNexttime->setTitle(L("下次再说"));
    btnDownload = new Button(Rect(306, 16, 100, 32));
    btnDownload->setTitle(L("立即下载"));
    for (Button* b : {btnNexttime, btnDownload}) b->setBordered(true);
    btnNexttime->setAction([this] { onBtnNexttime(); });
    btnDownload->setAction([this] { onBtnDownload(); });
    for (View* v :
         std::initializer_list<View*>{labVersion, labOldVersion, tvUpgradeInfo, btnNexttime, btnDownload})
        content->addSubview(v);
    // Must come after the controls exist, as it writes to their pointers.
    windowDidLoad();
    return window_;
}

void UpgradeWindowController::windowDidLoad() {
    // A key that is missing or not text reads as an empty string, so the label still appears,
    // without a number.
    labVersion->setText(fill(L("发现新版本 V%@"), dicUpgradeIfo_.value("version").toString().toStdString()));
    labOldVersion->setText(
        fill(L("当前版本 V%@"), dicUpgradeIfo_.value("oldVersion").toString().toStdString()));
    tvUpgradeInfo->setText(dicUpgradeIfo_.value("updateNote").toString().toStdString());
}

void UpgradeWindowController::showWindow() {
    Window* w = window();
    w->center();
    w->orderFront();
}

// Hides the window without destroying it; the next showWindow() brings the same one back.
void UpgradeWindowController::onBtnNexttime() { window()->orderOut(); }

void UpgradeWindowController::onBtnDownload() {
    // Without a page address the click is only logged, and the window closes all the same.
    std::string url = ZorvelAboutWindow::productPageUrl();
    if (url.empty())
        SystemLog::log("No product web page is set");
    else
        Workspace::sharedWorkspace().openURL(url);
    window()->orderOut();
}

}  // namespace zv
