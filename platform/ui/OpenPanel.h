#pragma once
#include <functional>
#include <string>
#include <vector>

namespace zv {

class Window;

// A file chooser shown as a sheet on a window (a Qt file dialog). The answer arrives later on
// the main thread; the caller never waits for the user.
class OpenPanel {
  public:
    static constexpr int kOKButton = 1;
    static constexpr int kCancelButton = 0;

    void setAllowsMultipleSelection(bool allows) { multiple_ = allows; }
    bool allowsMultipleSelection() const { return multiple_; }
    void setCanChooseDirectories(bool can) { directories_ = can; }
    bool canChooseDirectories() const { return directories_; }
    void setCanChooseFiles(bool can) { files_ = can; }
    bool canChooseFiles() const { return files_; }
    // Links are followed to the files they name.
    void setResolvesAliases(bool resolves) { resolves_ = resolves; }
    bool resolvesAliases() const { return resolves_; }
    // File name extensions without the dot ("ipa"); empty: any file.
    void setAllowedFileTypes(const std::vector<std::string>& types) { types_ = types; }
    const std::vector<std::string>& allowedFileTypes() const { return types_; }

    // Shows the panel on the window; `done` gets kOKButton with the chosen paths or
    // kCancelButton with none. The panel is copied.
    void beginSheetModalForWindow(
        Window* window, std::function<void(int response, const std::vector<std::string>& paths)> done);

    // Tests choose instead of a user: while a responder is set, sheets call it (response and
    // paths) without showing anything. nullptr restores the real panel.
    using Responder = std::function<std::pair<int, std::vector<std::string>>(const OpenPanel&)>;
    static void setResponderForTesting(Responder responder);

  private:
    bool multiple_ = false;
    bool directories_ = false;
    bool files_ = true;
    bool resolves_ = true;
    std::vector<std::string> types_;
};

}  // namespace zv
