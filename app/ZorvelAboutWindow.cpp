/*
 * Shows the single about window and opens the product's web page from it. The window is built on
 * the first call of window() and kept, while the page's address is read from the bundle settings
 * each time it is needed. productPageUrl decides both whether the button is enabled and what it
 * opens, with an empty string meaning there is no page. A failed opening is reported in a small
 * line at the bottom of the window.
 */
#include "app/ZorvelAboutWindow.h"

#include "platform/Bundle.h"
#include "platform/Localize.h"
#include "platform/SystemLog.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "platform/ui/Workspace.h"

namespace zv {

ZorvelAboutWindow& ZorvelAboutWindow::defaultController() {
    // Created on first use and never deleted, so the `this` held by the button's action and the
    // open callback stays valid until the process ends.
    static ZorvelAboutWindow* shared = new ZorvelAboutWindow();
    return *shared;
}

std::string ZorvelAboutWindow::productPageUrl() {
    std::string host = Bundle::mainBundle().objectForInfoDictionaryKey(settings::kProductWebPage);
    if (host.empty()) return {};
    while (!host.empty() && host.back() == '/') host.pop_back();
    // A setting that names its own scheme keeps it; a bare host gets http. The trailing slashes
    // were removed above so that exactly one stands before "mac".
    if (host.find("://") == std::string::npos) host = "http://" + host;
    return host + "/mac";
}

Window* ZorvelAboutWindow::window() {
    // Later calls return the same window; the controls are created once, below.
    if (aboutWindow) return aboutWindow;
    aboutWindow = new Window(Rect(0, 0, 340, 260));
    aboutWindow->setClosesWithKeys(true);
    View* content = aboutWindow->contentView();
    appIconImageView = new ImageView(Rect(138, 170, 64, 64));
    appNameLabel = new TextField(Rect(20, 135, 300, 24));
    systemNumLabel = new TextField(Rect(20, 108, 300, 20));
    copyrightLabel = new TextField(Rect(20, 70, 300, 20));
    webBtn = new Button(Rect(110, 20, 120, 32));
    for (TextField* t : {appNameLabel, systemNumLabel, copyrightLabel})
        t->setAlignment(TextAlignment::Center);
    appNameLabel->setFontSize(18);
    appNameLabel->setBold(true);
    copyrightLabel->setFontSize(11);
    webBtn->setTitle(L("访问官网"));
    webBtn->setBordered(true);
    webBtn->setAction([this] { webAction(); });
    // Why the web page did not open, when it did not; empty otherwise.
    webStatusLabel = new TextField(Rect(10, 2, 320, 16));
    webStatusLabel->setAlignment(TextAlignment::Center);
    webStatusLabel->setFontSize(10);
    webStatusLabel->setTextColor(QColor(160, 40, 40));
    // Cutting the middle keeps the start of the message and the end of the address visible; the
    // tooltip carries the whole address.
    webStatusLabel->setTruncatesMiddle(true);
    content->addSubview(webStatusLabel);
    for (View* v :
         std::initializer_list<View*>{appIconImageView, appNameLabel, systemNumLabel, copyrightLabel, webBtn})
        content->addSubview(v);
    // Runs after all the controls exist, because it fills them without checking for null.
    windowDidLoad();
    return aboutWindow;
}

void ZorvelAboutWindow::windowDidLoad() {
    std::string name = L("Zorvel");
    aboutWindow->setTitle(name);
    appIconImageView->setImage(Image::named("AppIcon"));
    appNameLabel->setText(name);
    systemNumLabel->setText(Bundle::mainBundle().shortVersion());
    copyrightLabel->setText(Bundle::mainBundle().objectForInfoDictionaryKey("NSHumanReadableCopyright"));
    updateWebButton();
}

void ZorvelAboutWindow::updateWebButton() {
    // Without a product page the button has nothing to open: it is greyed and says why.
    const bool page = !productPageUrl().empty();
    webBtn->setEnabled(page);
    webBtn->setToolTip(page ? std::string() : L("未设置产品网页"));
}

void ZorvelAboutWindow::showWindow() {
    Window* w = window();
    // The window outlives its closing, so the button's state is worked out again at each showing.
    updateWebButton();
    w->center();
    w->makeKeyAndOrderFront();
}

void ZorvelAboutWindow::webAction() {
    std::string url = productPageUrl();
    if (url.empty()) {
        SystemLog::log("No product web page is set");
        return;
    }
    window();  // the line that says why lives in the window
    // Clears the message of an earlier attempt, so that a line seen afterwards belongs to this
    // one.
    webStatusLabel->setText("");
    // The reason passed in is not shown, only the address. `url` is copied because the callback
    // may run after this method has returned.
    auto tell = [this, url](const std::string&) {
        webStatusLabel->setText(L("无法打开网页：") + url);
        webStatusLabel->setToolTip(url);
    };
    std::string why;
    // An immediate refusal is reported here through the return value; a failure found later comes
    // through the callback handed over, so both end in the same line.
    if (!Workspace::sharedWorkspace().openURL(url, &why, tell)) tell(why);
}

}  // namespace zv
