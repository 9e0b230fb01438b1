#include "platform/ui/Application.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "platform/ui/Desktop.h"
#include "platform/ui/MenuBar.h"
#include "platform/ui/Window.h"

namespace zv {

namespace {
// Written by the signal handler (the signal's number as one byte), read by the event loop.
int g_signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int signal) {
    int saved = errno;
    unsigned char number = static_cast<unsigned char>(signal);
    ssize_t written = write(g_signalPipe[1], &number, 1);
    (void)written;  // a full pipe already holds a signal to act on
    errno = saved;
}
}  // namespace

Application& Application::shared() {
    static Application* app = new Application();
    return *app;
}

Application::Application() {
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QObject::connect(gui, &QGuiApplication::applicationStateChanged, gui, [](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                NotificationCenter::defaultCenter().post(kApplicationWillBecomeActiveNotification);
            else
                NotificationCenter::defaultCenter().post(kApplicationDidResignActiveNotification);
        });
    }
}

int Application::run() {
    terminating_ = false;
    if (delegate_) delegate_->applicationDidFinishLaunching();
    return QApplication::exec();
}

void Application::terminate() {
    if (terminating_) return;
    terminating_ = true;
    if (delegate_) delegate_->applicationWillTerminate();
    // exit() rather than quit(): quit() would first ask every window to close, and a window
    // whose close only hides it would stop the application from ending.
    QCoreApplication::exit(0);
}

void Application::terminateOnSignals() {
    if (g_signalPipe[0] >= 0) return;
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        SystemLog::log(std::string("signals cannot end the application: no pipe: ") + std::strerror(errno));
        return;
    }
    auto* notifier =
        new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this] {
        unsigned char numbers[16];
        ssize_t n = read(g_signalPipe[0], numbers, sizeof numbers);
        if (n <= 0) return;
        SystemLog::log(std::string("ending on signal SIG") + sigabbrev_np(numbers[0]));
        terminate();
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

void Application::activateIgnoringOtherApps(bool ignoringOtherApps) {
    // Without the ignoring flag the application does not take the focus from another one.
    if (!ignoringOtherApps && desktop::otherApplicationActive()) return;
    QWidget* target = QApplication::activeWindow();
    if (!target) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && qobject_cast<Window*>(w)) {
                target = w;
                break;
            }
    }
    if (!target) return;
    if (ignoringOtherApps) {
        target->raise();
        target->activateWindow();
        return;
    }
    // Activating through the window manager would raise the window as well.
    if (!desktop::focusWithoutRaising(target)) target->activateWindow();
}

void Application::setMainMenu(MenuBar* menu) {
    mainMenu_ = menu;
    if (menu) setMenuBarVisible(menuBarVisible_);
}

MenuBar* Application::mainMenu() const { return mainMenu_.data(); }

void Application::setMenuBarVisible(bool visible) {
    menuBarVisible_ = visible;
    if (!mainMenu_ || mainMenu_->isHidden() == !visible) return;
    mainMenu_->setVisible(visible);
    if (auto* w = qobject_cast<Window*>(mainMenu_->parentWidget())) w->layoutContent();
}

bool Application::isActive() const { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

}  // namespace zv
