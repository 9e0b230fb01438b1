#pragma once
#include <QColor>
#include <QWidget>
#include <string>

#include "platform/Events.h"
#include "platform/Geometry.h"

namespace zv {

class MenuBar;
class View;
class Window;

// Notifications posted on the default notification centre by every Window, object = the
// window (as const void*), no user info. Names as the rest of the system knows them.
inline constexpr const char* kWindowDidBecomeMainNotification = "NSWindowDidBecomeMainNotification";
inline constexpr const char* kWindowDidBecomeKeyNotification = "NSWindowDidBecomeKeyNotification";
inline constexpr const char* kWindowDidResignKeyNotification = "NSWindowDidResignKeyNotification";
inline constexpr const char* kWindowDidEnterFullScreenNotification = "NSWindowDidEnterFullScreenNotification";
inline constexpr const char* kWindowDidExitFullScreenNotification = "NSWindowDidExitFullScreenNotification";
inline constexpr const char* kWindowWillCloseNotification = "NSWindowWillCloseNotification";

// Receiver of a window's events; every operation optional. Held as a raw, non-owning pointer.
class WindowDelegate {
  public:
    virtual ~WindowDelegate() = default;
    virtual void windowDidMove(Window* window) {}
    virtual void windowDidResize(Window* window) {}
    virtual void windowDidBecomeKey(Window* window) {}
    virtual void windowDidResignKey(Window* window) {}
    virtual void windowDidExitFullScreen(Window* window) {}
    // The user asked to close the window (title-bar button, window manager).
    virtual bool windowShouldClose(Window* window) { return true; }
    virtual void windowWillClose(Window* window) {}
};

struct WindowStyle {
    bool borderless = false;
    bool transparent = false;  // clear background outside what the views draw
    bool resizable = true;
};

// Window levels (higher stays above lower).
enum class WindowLevel { Normal, Floating };

// A top-level window. Its frame is kept in screen coordinates with the origin at the
// bottom-left corner of the primary screen (mapped to Qt by qtGeometryForFrame). The content
// view fills the window; its frame is (0, 0, width, height).
//
// Pointer events that no view takes arrive at mouseDown/mouseDragged/mouseUp with locations in
// window coordinates (bottom-left of the content); key presses that no view takes arrive at
// keyDown. Both do nothing by default.
class Window : public QWidget {
    Q_OBJECT
  public:
    using Style = WindowStyle;
    explicit Window(const Rect& contentRect = Rect(0, 0, 480, 360), WindowStyle style = WindowStyle());
    Window(const Rect& contentRect, bool borderless)
        : Window(contentRect, WindowStyle{borderless, borderless, !borderless}) {}
    ~Window() override;

    View* contentView() const { return contentView_; }
    // Replaces the content view (the window owns it; the old one is deleted).
    void setContentView(View* view);
    // Puts the menu bar at the window's top, above the content view (the window owns it). The
    // window grows by the bar's height, keeping its top edge and its content's size; while the
    // bar is hidden the content view has the whole window.
    void setMenuBar(MenuBar* bar);
    MenuBar* menuBar() const { return menuBar_; }

    // Frame in screen coordinates (bottom-left of the primary screen).
    Rect frame() const;
    void setFrame(const Rect& frame, bool display = true, bool animate = false);
    void setFrameOrigin(const Point& origin);
    void setContentSize(const Size& size);
    void center();

    void setTitle(const std::string& title);
    std::string title() const;

    WindowDelegate* delegate() const { return delegate_; }
    void setDelegate(WindowDelegate* delegate) { delegate_ = delegate; }

    void orderFront();
    void orderOut();
    void makeKeyAndOrderFront();
    // Shows or hides the window (what orderFront, orderOut and Qt's show and hide come to).
    void setVisible(bool visible) override;
    bool isVisible() const { return QWidget::isVisible(); }
    void miniaturize();
    bool isMiniaturized() const;
    void deminiaturize();
    // Native full screen on and off; posts the full-screen notifications.
    void toggleFullScreen();
    bool isFullScreen() const { return fullScreen_; }
    // Escape and Ctrl+W close the window (performClose) as they close a dialog, also where no
    // window manager gives it a close button. Off by default: a phone window sends Escape on.
    void setClosesWithKeys(bool closes) { closesWithKeys_ = closes; }
    bool closesWithKeys() const { return closesWithKeys_; }
    // What the window does when the user asks to close it; the default orders it out.
    // (Not called by the application's own shutdown.)
    virtual void performClose();

    void setLevel(WindowLevel level);
    WindowLevel level() const { return level_; }
    void setAlphaValue(double alpha);
    double alphaValue() const;
    void setOpaque(bool opaque);
    bool isOpaque() const { return opaque_; }
    void setBackgroundColor(const QColor& color);
    QColor backgroundColor() const { return background_; }
    bool isBorderless() const { return style_.borderless; }
    // A see-through window on a screen without a compositing manager would show black wherever
    // it draws nothing: such a window takes the shape of what it draws, worked out again when it
    // shows, after every change of its size and after every change of the layout inside it. In
    // full screen, and where a compositor draws the windows, it keeps its whole rectangle.
    void updateShape();

    // Key status (keyboard focus). becomeKeyWindow/resignKeyWindow are what a view calls when
    // the pointer enters or leaves it; isKeyWindow tells whether the window has the focus.
    virtual bool canBecomeKeyWindow() const { return true; }
    virtual bool canBecomeMainWindow() const { return true; }
    void becomeKeyWindow();
    void resignKeyWindow();
    bool isKeyWindow() const;

    // Pointer and key events that reached the window (see above).
    virtual void mouseDown(const MouseEvent& event) {}
    virtual void mouseDragged(const MouseEvent& event) {}
    virtual void mouseUp(const MouseEvent& event) {}
    virtual void keyDown(const KeyEvent& event) {}

    // The window that holds a widget, or nullptr.
    static Window* windowOf(const QWidget* widget);

  protected:
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    friend class Application;
    // Gives the content view the window less the menu bar shown above it.
    void layoutContent();
    double menuBarHeight() const;

    Style style_;
    View* contentView_ = nullptr;
    MenuBar* menuBar_ = nullptr;
    WindowDelegate* delegate_ = nullptr;
    WindowLevel level_ = WindowLevel::Normal;
    bool fullScreen_ = false;
    bool fullScreenByItself_ = false;  // full screen made by covering the screen (no window manager)
    bool closesWithKeys_ = false;
    bool shapePending_ = false;
    // Asks for updateShape once the current round of layout is over.
    void scheduleShape();
    // A shaped window hears of every view inside it that moves or changes size while shown,
    // shows, hides or comes and goes, and takes its shape again then.
    void watchLayout(QObject* object);
    bool opaque_ = true;
    QColor background_;
    QRect geometryBeforeFullScreen_;
    // A window manager has had the window in full screen since it was last shown again. A manager
    // that gets to the request to leave full screen only after the window went away (a busy
    // desktop) answers late, to the hidden window: it may leave the full-screen mark on it, which
    // Qt keeps when it shows the window again, or Qt's record of the window's size at the
    // full-screen size, so that Qt misses the next change to full screen. Such a window comes
    // back as a new native window, clear of the late answers.
    bool mayHaveLateAnswers_ = false;
};

}  // namespace zv
