#pragma once
#include <functional>
#include <string>
#include <vector>

namespace zv {

class Window;

// A modal message box: a message, an informative text and buttons from right to left in the
// order added (the first is the default). runModal() returns kFirstButtonReturn + index of the
// pressed button (kFirstButtonReturn when no button was added).
class Alert {
  public:
    static constexpr int kFirstButtonReturn = 1000;
    static constexpr int kSecondButtonReturn = 1001;
    static constexpr int kThirdButtonReturn = 1002;

    enum class Style { Warning, Informational, Critical };

    void setMessageText(const std::string& text) { message_ = text; }
    const std::string& messageText() const { return message_; }
    void setInformativeText(const std::string& text) { informative_ = text; }
    const std::string& informativeText() const { return informative_; }
    void addButtonWithTitle(const std::string& title) { buttons_.push_back(title); }
    const std::vector<std::string>& buttonTitles() const { return buttons_; }
    void setAlertStyle(Style style) { style_ = style; }
    Style alertStyle() const { return style_; }

    // Shows the box and waits for a button (on the main thread).
    int runModal();
    // Shows the box without waiting; `done` gets the answer. The alert is copied.
    void beginSheetModalForWindow(Window* window, std::function<void(int)> done);
    // Shows the box on its own without waiting (main thread); `done` gets the answer. The
    // returned function takes the box away unanswered (`done` is not called then); it does
    // nothing once the box has been answered.
    std::function<void()> show(std::function<void(int)> done);

    // Tests answer alerts instead of a user: while a responder is set, runModal() and sheets
    // call it and return its answer without showing anything. nullptr restores the real box.
    using Responder = std::function<int(const Alert&)>;
    static void setResponderForTesting(Responder responder);

  private:
    std::string message_;
    std::string informative_;
    std::vector<std::string> buttons_;
    Style style_ = Style::Warning;
};

}  // namespace zv
