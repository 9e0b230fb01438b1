#pragma once
#include <memory>
#include <string>

namespace zv {

class Button;
class ImageView;
class TextField;
class Window;

// The about window: product name and icon, running version, copyright line and a button that
// opens the product's web page. One shared window for the whole application.
class ZorvelAboutWindow {
  public:
    static ZorvelAboutWindow& defaultController();

    // The window, made and filled on first use.
    Window* window();
    // Brings the window to the front.
    void showWindow();
    // Opens the product's web page ("/mac" on the product host); the window stays open. Without
    // a product host the button is greyed; a page that cannot be opened is said in the window.
    void webAction();

    Button* webBtn = nullptr;
    Window* aboutWindow = nullptr;
    ImageView* appIconImageView = nullptr;
    TextField* appNameLabel = nullptr;
    TextField* systemNumLabel = nullptr;
    TextField* copyrightLabel = nullptr;
    // Why the web page did not open, when it did not.
    TextField* webStatusLabel = nullptr;

    // The product's web page with the path "/mac"; "" when no product host is set.
    static std::string productPageUrl();

  private:
    ZorvelAboutWindow() = default;
    void windowDidLoad();
    void updateWebButton();
};

}  // namespace zv
