#pragma once
#include "platform/ui/Window.h"

namespace zv {

// The window's delegate: the usual window events plus every key press of the window.
class ZorvelBaseWindowDelegate : public WindowDelegate {
  public:
    virtual void zorvelKeyDown(const KeyEvent& event) {}
};

// A phone window: borderless and transparent whatever style is asked for, able to become key
// and main, moved by dragging anywhere no view keeps the drag (not while in full screen),
// handing every key press to its delegate and nowhere else.
class ZorvelBaseWindow : public Window {
    Q_OBJECT
  public:
    // The style mask is ignored (always borderless); backing and defer are accepted as given.
    explicit ZorvelBaseWindow(const Rect& contentRect = Rect(0, 0, 410, 660), unsigned styleMask = 0,
                              int backing = 2, bool defer = false);

    // Settings made after loading (not opaque; may go full screen). The constructor runs it.
    void awakeFromNib();

    ZorvelBaseWindowDelegate* delegate() const { return zvDelegate_; }
    void setDelegate(ZorvelBaseWindowDelegate* delegate);

    bool canMove = true;
    Point initialLocation;

    bool canBecomeKeyWindow() const override { return true; }
    bool canBecomeMainWindow() const override { return true; }

    void mouseDown(const MouseEvent& event) override;
    void mouseDragged(const MouseEvent& event) override;
    void keyDown(const KeyEvent& event) override;

  private:
    ZorvelBaseWindowDelegate* zvDelegate_ = nullptr;
};

}  // namespace zv
