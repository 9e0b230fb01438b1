#include "platform/ui/Application.h"

#include <QApplication>
#include <QWidget>

#include "platform/NotificationCenter.h"
#include "platform/ui/Desktop.h"
#include "platform/ui/Window.h"

namespace zv {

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
    if (ignoringOtherApps) target->raise();
    target->activateWindow();
}

bool Application::isActive() const { return QGuiApplication::applicationState() == Qt::ApplicationActive; }

}  // namespace zv
