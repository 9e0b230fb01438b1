#pragma once
#include <QJsonObject>

namespace zv {

class Button;
class TextField;
class Window;

// The window that announces a newer version: the server's version, the running version, the
// update note, a download button (opens the product's web page) and a "next time" button.
class UpgradeWindowController {
  public:
    static UpgradeWindowController& defaultController();

    // The server's answer with "oldVersion" added; read when the window first loads.
    void setDicUpgradeIfo(const QJsonObject& info) { dicUpgradeIfo_ = info; }
    const QJsonObject& dicUpgradeIfo() const { return dicUpgradeIfo_; }

    // The window, loaded (and filled from the dictionary) on first use.
    Window* window();
    bool isWindowLoaded() const { return window_ != nullptr; }
    void showWindow();
    void onBtnNexttime();
    void onBtnDownload();

    TextField* labVersion = nullptr;
    TextField* labOldVersion = nullptr;
    Button* btnDownload = nullptr;
    Button* btnNexttime = nullptr;
    TextField* tvUpgradeInfo = nullptr;

  private:
    UpgradeWindowController() = default;
    void windowDidLoad();
    Window* window_ = nullptr;
    QJsonObject dicUpgradeIfo_;
};

}  // namespace zv
