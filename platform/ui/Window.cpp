#include "platform/ui/Window.h"

#include <QBitmap>
#include <QChildEvent>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>

#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Coordinates.h"
#include "platform/ui/Desktop.h"
#include "platform/ui/KeyCodes.h"
#include "platform/ui/MenuBar.h"
#include "platform/ui/View.h"

namespace zv {

namespace {
// Screen coordinates: the primary screen's height and its top-left corner in Qt's space.
double screenHeight() { return mainScreenFrame().height(); }
QPoint screenOrigin() {
    QScreen* s = QGuiApplication::primaryScreen();
    return s ? s->geometry().topLeft() : QPoint();
}
void postWindowNotification(const char* name, Window* w) {
    NotificationCenter::defaultCenter().post(name, NotifValue(static_cast<const void*>(w)));
}
}  // namespace

Window::Window(const Rect& contentRect, WindowStyle style) : QWidget(nullptr), style_(style) {
    Qt::WindowFlags flags = Qt::Window;
    if (style.borderless) flags |= Qt::FramelessWindowHint;
    setWindowFlags(flags);
    if (style.transparent) {
        setAttribute(Qt::WA_TranslucentBackground);
        opaque_ = false;
        background_ = Qt::transparent;
    }
    setFocusPolicy(Qt::StrongFocus);
    // Tooltips show on hover, also over a window that is not the active one.
    setAttribute(Qt::WA_AlwaysShowToolTips);
    contentView_ = new View(Rect(0, 0, contentRect.width(), contentRect.height()));
    contentView_->reparent(this);
    contentView_->QWidget::move(0, 0);
    contentView_->show();
    if (style.transparent) watchLayout(contentView_);
    setFrame(contentRect);
}

Window::~Window() = default;

void Window::setContentView(View* view) {
    if (!view || view == contentView_) return;
    View* old = contentView_;
    contentView_ = view;
    view->reparent(this);
    if (style_.transparent) watchLayout(view);
    layoutContent();
    view->QWidget::setVisible(!view->isHidden());
    if (old) old->deleteLater();
}

void Window::setMenuBar(MenuBar* bar) {
    if (!bar || bar == menuBar_) return;
    const Rect f = frame();
    const double contentHeight = f.height() - menuBarHeight();
    delete menuBar_;
    menuBar_ = bar;
    bar->setParent(this);
    bar->show();
    const double h = contentHeight + menuBarHeight();
    setFrame(Rect(f.x(), f.maxY() - h, f.width(), h));
}

double Window::menuBarHeight() const {
    return menuBar_ && !menuBar_->isHidden() ? menuBar_->sizeHint().height() : 0;
}

void Window::layoutContent() {
    const double bar = menuBarHeight();
    if (menuBar_) menuBar_->setGeometry(0, 0, width(), static_cast<int>(bar));
    if (!contentView_) return;
    contentView_->setFrame(Rect(0, 0, width(), std::max(0.0, height() - bar)));
    contentView_->QWidget::move(0, static_cast<int>(bar));
}

Rect Window::frame() const {
    return frameForQtGeometry(geometry().translated(-screenOrigin()), screenHeight());
}

void Window::setFrame(const Rect& frame, bool display, bool animate) {
    const QRect g = qtGeometryForFrame(frame, screenHeight()).translated(screenOrigin());
    setGeometry(g);
    // A window not shown yet hears of its new size only when it shows; its content follows now.
    layoutContent();
    if (display) update();
}

void Window::setFrameOrigin(const Point& origin) {
    const Rect f = frame();
    setFrame(Rect(origin.x, origin.y, f.width(), f.height()));
}

void Window::setContentSize(const Size& size) {
    // Keeps the top edge where it is, as a window's content grows downwards.
    const Rect f = frame();
    setFrame(Rect(f.x(), f.maxY() - size.height, size.width, size.height));
}

void Window::center() {
    const Rect s = mainScreenFrame();
    const Rect f = frame();
    setFrameOrigin(Point{(s.width() - f.width()) / 2, (s.height() - f.height()) / 2});
}

void Window::setTitle(const std::string& title) { setWindowTitle(QString::fromStdString(title)); }

std::string Window::title() const { return windowTitle().toStdString(); }

void Window::orderFront() {
    show();
    raise();
}

void Window::orderOut() { hide(); }

void Window::setVisible(bool visible) {
    if (visible && !QWidget::isVisible() && mayHaveLateAnswers_ && !fullScreen_) {
        mayHaveLateAnswers_ = false;
        // Qt makes the new native window when it shows the widget.
        if (testAttribute(Qt::WA_WState_Created)) destroy();
    }
    QWidget::setVisible(visible);
}

void Window::makeKeyAndOrderFront() {
    show();
    raise();
    activateWindow();
}

void Window::miniaturize() { showMinimized(); }

bool Window::isMiniaturized() const { return isMinimized(); }

void Window::deminiaturize() { showNormal(); }

void Window::toggleFullScreen() {
    if (!fullScreen_) {
        geometryBeforeFullScreen_ = geometry();
        fullScreen_ = true;
        updateShape();  // the whole screen, black around the content
        // Without a window manager nobody carries out the wish for full screen: the window covers
        // the screen itself, above the other windows.
        fullScreenByItself_ = !desktop::windowManagerRunning();
        if (fullScreenByItself_) {
            setFrame(mainScreenFrame());
            show();
            raise();
        } else {
            mayHaveLateAnswers_ = true;
            showFullScreen();
        }
        postWindowNotification(kWindowDidEnterFullScreenNotification, this);
        return;
    }
    fullScreen_ = false;
    if (fullScreenByItself_) {
        setGeometry(geometryBeforeFullScreen_);
        layoutContent();
        fullScreenByItself_ = false;
    } else {
        showNormal();
    }
    scheduleShape();
    // As on the desktops that animate the change, the end of full screen is announced after
    // the call has returned.
    QPointer<Window> self(this);
    dispatch::mainQueue()->async([self] {
        if (!self) return;
        if (self->delegate_) self->delegate_->windowDidExitFullScreen(self);
        postWindowNotification(kWindowDidExitFullScreenNotification, self);
    });
}

void Window::performClose() {
    if (delegate_) delegate_->windowWillClose(this);
    postWindowNotification(kWindowWillCloseNotification, this);
    orderOut();
}

void Window::setLevel(WindowLevel level) {
    if (level == level_) return;
    level_ = level;
    const bool visible = QWidget::isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, level == WindowLevel::Floating);
    if (visible) show();
}

void Window::setAlphaValue(double alpha) { setWindowOpacity(alpha); }

double Window::alphaValue() const { return windowOpacity(); }

void Window::setOpaque(bool opaque) {
    opaque_ = opaque;
    update();
}

void Window::setBackgroundColor(const QColor& color) {
    background_ = color;
    update();
}

void Window::becomeKeyWindow() {
    if (!canBecomeKeyWindow() || !QWidget::isVisible()) return;
    // The key window takes the keys and stays where it is among the others: the window that
    // was in front, its tool bar under the pointer a moment ago, stays in front.
    if (!desktop::focusWithoutRaising(this)) activateWindow();
    setFocus(Qt::OtherFocusReason);
}

void Window::resignKeyWindow() {
    if (QWidget* f = focusWidget()) f->clearFocus();
}

bool Window::isKeyWindow() const { return isActiveWindow(); }

Window* Window::windowOf(const QWidget* widget) {
    return widget ? qobject_cast<Window*>(widget->window()) : nullptr;
}

void Window::moveEvent(QMoveEvent*) {
    if (delegate_) delegate_->windowDidMove(this);
}

void Window::scheduleShape() {
    if (!style_.transparent || shapePending_) return;
    shapePending_ = true;
    QPointer<Window> self(this);
    dispatch::mainQueue()->async([self] {
        if (self) self->updateShape();
    });
}

void Window::updateShape() {
    shapePending_ = false;
    if (!style_.transparent || fullScreen_ || desktop::compositorRunning()) {
        if (!mask().isEmpty()) clearMask();
        return;
    }
    QImage drawn(size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::transparent);
    // The shape in force must not clip the rendering the new one is taken from: after a turn, a
    // zoom step or a tool bar shown again, the parts outside the old shape would be cut away
    // for good.
    render(&drawn, QPoint(), QRegion(), QWidget::DrawChildren | QWidget::IgnoreMask);
    // What is drawn visibly belongs to the shape, translucent parts too (they show dark, as over
    // the black they would otherwise have); what is left clear, or nearly, is cut away.
    constexpr int kVisibleAlpha = 16;
    QImage shape(drawn.size(), QImage::Format_Mono);
    shape.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});  // 1: black, a bitmap's "set"
    shape.fill(0);
    for (int y = 0; y < drawn.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(drawn.constScanLine(y));
        for (int x = 0; x < drawn.width(); ++x)
            if (qAlpha(line[x]) >= kVisibleAlpha) shape.setPixel(x, y, 1);
    }
    QRegion region(QBitmap::fromImage(shape));
    // A view that paints its whole area itself belongs to the shape whatever the rendering caught
    // of it: it may have had nothing to draw at that moment (a picture view between two streams).
    for (const QWidget* w : findChildren<QWidget*>()) {
        if (w->testAttribute(Qt::WA_OpaquePaintEvent) && w->isVisible())
            region += w->visibleRegion().translated(w->mapTo(this, QPoint()));
    }
    setMask(region);
}

void Window::watchLayout(QObject* object) {
    if (!object->isWidgetType()) return;
    object->installEventFilter(this);
    for (QObject* child : object->children()) watchLayout(child);
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ChildAdded) watchLayout(static_cast<QChildEvent*>(event)->child());
    switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
            // A hidden view draws nothing, wherever it lies: its moves leave the shape as it is
            // (it is taken again when the view shows). The rendering a shape is taken from hands
            // the hidden views the moves they had pending; they ask for no second shape.
            if (!static_cast<QWidget*>(watched)->isVisible()) break;
            [[fallthrough]];
        case QEvent::ChildAdded:
        case QEvent::ChildRemoved:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ZOrderChange:
            // A view moved, turned, came or went inside the window: what it draws changed place.
            if (QWidget::isVisible()) scheduleShape();
            break;
        default:
            break;
    }
    return QWidget::eventFilter(watched, event);
}

void Window::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    scheduleShape();
}

void Window::resizeEvent(QResizeEvent*) {
    scheduleShape();
    layoutContent();
    if (delegate_) delegate_->windowDidResize(this);
}

void Window::closeEvent(QCloseEvent* event) {
    if (event->spontaneous()) {
        // The user asked (title bar, window manager): the window decides what closing means.
        event->ignore();
        if (!delegate_ || delegate_->windowShouldClose(this)) performClose();
        return;
    }
    if (delegate_) delegate_->windowWillClose(this);
    postWindowNotification(kWindowWillCloseNotification, this);
    event->accept();
}

void Window::keyPressEvent(QKeyEvent* event) {
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    if (closesWithKeys_ && ((event->key() == Qt::Key_Escape && mods == Qt::NoModifier) ||
                            (event->key() == Qt::Key_W && mods == Qt::ControlModifier))) {
        event->accept();
        performClose();
        return;
    }
    keyDown(keyEventFromQt(*event));
    event->accept();
}

namespace {
MouseEvent windowEvent(const QWidget* w, QMouseEvent* event, int clicks) {
    MouseEvent e;
    e.locationInView = pointForQtPoint(event->position(), w->height());
    e.clickCount = clicks;
    e.modifierFlags = modifierFlagsForQt(event->modifiers());
    return e;
}
}  // namespace

void Window::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) mouseDown(windowEvent(this, event, 1));
}

void Window::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() & Qt::LeftButton) mouseDragged(windowEvent(this, event, 1));
}

void Window::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) mouseUp(windowEvent(this, event, 1));
}

void Window::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ActivationChange) {
        if (isActiveWindow()) {
            if (delegate_) delegate_->windowDidBecomeKey(this);
            postWindowNotification(kWindowDidBecomeKeyNotification, this);
            if (canBecomeMainWindow()) postWindowNotification(kWindowDidBecomeMainNotification, this);
        } else {
            if (delegate_) delegate_->windowDidResignKey(this);
            postWindowNotification(kWindowDidResignKeyNotification, this);
        }
    }
    QWidget::changeEvent(event);
}

void Window::paintEvent(QPaintEvent*) {
    // In full screen a see-through window shows black around its content, as full-screen
    // spaces do; otherwise its own background colour (none: the style's).
    const bool seeThrough = !background_.isValid() || background_.alpha() < 255;
    if (!background_.isValid() && !(fullScreen_ && seeThrough)) return;
    QPainter p(this);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), fullScreen_ && seeThrough ? QColor(Qt::black) : background_);
}

}  // namespace zv
