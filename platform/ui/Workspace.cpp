#include "platform/ui/Workspace.h"

#include <QDesktopServices>
#include <QUrl>
#include <mutex>

namespace zv {

namespace {
std::mutex g_mutex;
Workspace::Handler& handler() {
    static Workspace::Handler h;
    return h;
}
}  // namespace

Workspace& Workspace::sharedWorkspace() {
    static Workspace w;
    return w;
}

void Workspace::setHandlerForTesting(Handler h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    handler() = std::move(h);
}

bool Workspace::openFile(const std::string& path) {
    if (path.empty()) return false;
    return openURL(QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString());
}

bool Workspace::openURL(const std::string& url) {
    Handler h;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        h = handler();
    }
    if (h) return h(url);
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid() || u.scheme().isEmpty()) return false;
    return QDesktopServices::openUrl(u);
}

}  // namespace zv
