#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "app/AppDelegate.h"
#include "app/OneInstance.h"
#include "app/ZVListenerViewController.h"
#include "app/ZorvelListenBaseWindow.h"
#include "platform/Dispatch.h"
#include "platform/Localize.h"
#include "platform/SystemLog.h"
#include "platform/ui/Application.h"
#include "platform/ui/Coordinates.h"
#include "stream/CodecLog.h"

namespace {
// Qt wants a private runtime folder; a desktop session provides one, a bare X server may not.
void ensureRuntimeFolder() {
    const char* current = getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (current && *current && stat(current, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid())
        return;
    std::string dir = "/tmp/zorvel-runtime-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0700);
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return;
    chmod(dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}
// Qt's own messages (warnings of its platform plugins and services among them) go to the system
// log like every other message of the application, never to the terminal.
void qtMessageToSystemLog(QtMsgType, const QMessageLogContext&, const QString& message) {
    zv::SystemLog::log("qt: " + message.toStdString());
}
}  // namespace

int main(int argc, char* argv[]) {
    zv::dispatch::setMainThread();
    ensureRuntimeFolder();
    // One Zorvel a user: a later start brings the running one's phone list to the front.
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    std::unique_ptr<zv::OneInstance> one;
    if (runtime && *runtime) {
        one = std::make_unique<zv::OneInstance>(runtime);
        std::string message;
        switch (one->claim(&message)) {
            case zv::OneInstance::Claim::First:
                break;
            case zv::OneInstance::Claim::Shown:
                std::fprintf(stderr, "%s\n", message.c_str());
                return 0;
            case zv::OneInstance::Claim::NoAnswer:
                std::fprintf(stderr, "%s\n", message.c_str());
                return 1;
            case zv::OneInstance::Claim::Unusable:
                zv::SystemLog::log(message);
                one.reset();
                break;
        }
    }
    // A normal run prints nothing: logs go to the log files and the system log.
    zv::CodecLog::sendErrorsToSystemLog();
    qInstallMessageHandler(qtMessageToSystemLog);
    QApplication app(argc, argv);
    app.setApplicationName("Zorvel");
    app.setQuitOnLastWindowClosed(false);

    zv::Application& application = zv::Application::shared();
    application.setDelegate(&zv::AppDelegate::shared());
    // SIGTERM, SIGINT and SIGHUP quit as closing the main window does: recordings are finished
    // and every agent the application started is ended.
    application.terminateOnSignals();

    auto* mainWindow = new zv::ZorvelListenBaseWindow(zv::Rect(0, 0, 560, 420));
    mainWindow->setTitle(zv::L("Zorvel"));
    // Narrower than this, a row's buttons would cover its name.
    mainWindow->setMinimumSize(420, 300);
    auto listVC = std::make_shared<zv::ZVListenerViewController>();
    mainWindow->setContentView(listVC->view());
    // The phone windows fill the screen from its top-left corner; the phone list stands at the
    // right edge, where they reach last.
    const zv::Rect screen = zv::mainScreenFrame();
    const zv::Rect frame = mainWindow->frame();
    mainWindow->setFrameOrigin(
        zv::Point{std::max(0.0, screen.width() - frame.width()), (screen.height() - frame.height()) / 2});
    mainWindow->makeKeyAndOrderFront();
    std::string listenError;
    if (one && !one->listen(
                   [mainWindow] {
                       mainWindow->setWindowState(mainWindow->windowState() & ~Qt::WindowMinimized);
                       mainWindow->makeKeyAndOrderFront();
                       zv::SystemLog::log("a later start brought the phone list to the front");
                   },
                   &listenError))
        zv::SystemLog::log(listenError + "; a later start cannot bring this one to the front");

    int status = application.run();
    // The device watchers, the USB monitor and the agents' output readers run for the life of
    // the process; end it here rather than tear shared services down under their feet.
    std::fflush(nullptr);
    _exit(status);
}
