#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zv {

class TextField;
class Window;

// The preferences window: shows, read-only, the deployment settings of the Info file and the
// folders the application writes to. Made afresh by the application delegate each time the user
// asks for it; the delegate holds it until the next one.
class PreferencesWindowController {
  public:
    PreferencesWindowController();
    ~PreferencesWindowController();
    PreferencesWindowController(const PreferencesWindowController&) = delete;
    PreferencesWindowController& operator=(const PreferencesWindowController&) = delete;

    Window* window() const { return window_; }
    // What the window shows, row by row: a heading (empty value) or a name and its value.
    static std::vector<std::pair<std::string, std::string>> entries();
    // The value fields, in the order of entries() (headings have none).
    const std::vector<TextField*>& valueFields() const { return values_; }

  private:
    Window* window_ = nullptr;
    std::vector<TextField*> values_;
};

}  // namespace zv
