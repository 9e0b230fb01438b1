#pragma once
#include <functional>
#include <string>

namespace zv {

// Hands folders, files and web pages to the desktop (file manager, browser).
class Workspace {
  public:
    static Workspace& sharedWorkspace();
    // Opens a folder or file with the desktop's default application.
    bool openFile(const std::string& path);
    // Opens a URL ("https://…", "file:///…") in the default application.
    bool openURL(const std::string& url);

    // Tests see what would be opened instead of opening it: while set, every URL (files as
    // "file://" URLs) goes to the handler, whose answer is returned.
    using Handler = std::function<bool(const std::string& url)>;
    static void setHandlerForTesting(Handler handler);

  private:
    Workspace() = default;
};

}  // namespace zv
