/*
 * Hands files and URLs to a desktop opener run as a child process. A path is first turned into a
 * file URL, so both kinds of request share one route: test handler if set, then URL check, then
 * program lookup and launch. Failures up to the launch come back at once through the return value
 * and `why`; a bad exit status is known only later, on a detached thread, and goes to `failed`.
 */
#include "platform/ui/Workspace.h"

#include <QStandardPaths>
#include <QUrl>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Process.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {
std::mutex g_mutex;
Workspace::Handler& handler() {
    static Workspace::Handler h;
    return h;
}

// The first executable of that name in a folder of PATH, or "".
std::string onPath(const char* name) { return QStandardPaths::findExecutable(name).toStdString(); }
}  // namespace

Workspace& Workspace::sharedWorkspace() {
    static Workspace w;
    return w;
}

void Workspace::setHandlerForTesting(Handler h) {
    std::lock_guard<std::mutex> lock(g_mutex);
    handler() = std::move(h);
}

bool Workspace::openFile(const std::string& path, std::string* why, Failure failed) {
    if (path.empty()) {
        if (why) *why = "no path";
        return false;
    }
    return openURL(QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString(), why,
                   std::move(failed));
}

bool Workspace::openURL(const std::string& url, std::string* why, Failure failed) {
    Handler h;
    {
        // Copied under the lock but called after it is released, so a handler may itself call
        // setHandlerForTesting without deadlock.
        std::lock_guard<std::mutex> lock(g_mutex);
        h = handler();
    }
    if (h) return h(url);
    const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    // "example.org/a" parses as a relative path with no scheme, so it is refused here.
    if (!u.isValid() || u.scheme().isEmpty()) {
        if (why) *why = "not a URL: " + url;
        return false;
    }
    std::string program;
    std::vector<std::string> arguments;
    if (std::string xdg = onPath("xdg-open"); !xdg.empty()) {
        program = xdg;
        arguments = {url};
    } else if (std::string gio = onPath("gio"); !gio.empty()) {
        program = gio;
        arguments = {"open", url};
    } else {
        if (why) *why = "no program opens it here (neither xdg-open nor gio is installed)";
        SystemLog::log("workspace: cannot open " + url + ": neither xdg-open nor gio is on PATH");
        return false;
    }
    auto opener = std::make_shared<Process>(program, arguments);
    std::string error;
    if (!opener->launch(&error)) {
        if (why) *why = error;
        SystemLog::log("workspace: cannot open " + url + ": " + error);
        return false;
    }
    // The opener may run as long as what it opens (a browser started in its place): it is waited
    // for on a thread of its own, which ends with it.
    std::thread([opener, url, failed = std::move(failed)] {
        // Output is drained before the wait, since an opener blocked on a full pipe would never
        // exit.
        std::string out = opener->readToEnd();
        opener->closeRead();
        int status = opener->waitForExit();
        if (!out.empty()) SystemLog::log("workspace: " + out);
        if (status == 0) return;
        std::string why = "the opener ended with status " + std::to_string(status);
        SystemLog::log("workspace: cannot open " + url + ": " + why);
        if (failed) dispatch::mainQueue()->async([failed, why] { failed(why); });
    }).detach();
    return true;
}

}  // namespace zv
