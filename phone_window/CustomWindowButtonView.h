#pragma once
#include <cstdint>

#include "phone_window/ZorvelBaseView.h"
#include "platform/ui/Button.h"

namespace zv {

// Receiver of the window buttons; every operation optional. Not owned by the sender.
class WindowBtnDelegate {
  public:
    virtual ~WindowBtnDelegate() = default;
    virtual void minimizeAct() {}
    virtual void fullScreenAct() {}
    virtual void NarrowActReduct(bool toggle) {}
    virtual void fullMiniAct() {}
    virtual void closeAct() {}
};

// Close, minimise and zoom (full screen) buttons drawn on the phone's frame, arranged for the
// four orientations, all three showing their glyphs while the pointer is over the group.
class CustomWindowButtonView : public ZorvelBaseView {
    Q_OBJECT
  public:
    CustomWindowButtonView() : CustomWindowButtonView(Rect()) {}
    explicit CustomWindowButtonView(const Rect& frame);
    ~CustomWindowButtonView() override;

    WindowBtnDelegate* delegate = nullptr;  // not owned

    Button* closeButton = nullptr;
    Button* minitButton = nullptr;
    Button* zoomButton = nullptr;

    // YES: the group serves a normal window; NO: a window in full screen.
    bool fullScreenBtnState() const { return fullScreenBtnState_; }
    void setFullScreenBtnState(bool state) { fullScreenBtnState_ = state; }
    // Whether the pointer is over the group (the buttons show their glyphs).
    bool mouseInside() const { return mouseInside_; }

    // Enables the zoom button (YES) or disables it (NO).
    void customWVfullScreenBtnHide(bool enabled);
    // Arranges the buttons for orientation 0–3 (others move nothing); enables minimise.
    void rotatNum(int64_t orientation);
    void customWBVCancelRegisterNotifications();

    void closeWindow();
    void minitWindow();
    void zoomWindow();

    void mouseEntered(const MouseEvent& event) override;
    void mouseExited(const MouseEvent& event) override;

  private:
    void setMouseInside(bool inside);
    void refreshButtons();
    bool fullScreenBtnState_ = true;
    bool mouseInside_ = false;
};

}  // namespace zv
