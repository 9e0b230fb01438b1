#pragma once
#include <functional>
#include <string>

namespace zv {

// Hands folders, files and web pages to the desktop (file manager, browser) through the desktop's
// opener: xdg-open, else gio, found on PATH. The opener's output and errors go to the system log,
// never to the terminal.
class Workspace {
  public:
    static Workspace& sharedWorkspace();
    // Why an opener failed later, told on the main queue.
    using Failure = std::function<void(const std::string& why)>;
    // Opens a folder or file with the desktop's default application.
    bool openFile(const std::string& path, std::string* why = nullptr, Failure failed = {});
    // Opens a URL ("https://…", "file:///…") in the default application. False, with the reason
    // in *why (when given), when there is no opener or it could not start; an opener that starts
    // but then ends in failure (nothing opens the URL) calls `failed` on the main queue.
    bool openURL(const std::string& url, std::string* why = nullptr, Failure failed = {});

    // Tests see what would be opened instead of opening it: while set, every URL (files as
    // "file://" URLs) goes to the handler, whose answer is returned.
    using Handler = std::function<bool(const std::string& url)>;
    static void setHandlerForTesting(Handler handler);

  private:
    Workspace() = default;
};

}  // namespace zv
