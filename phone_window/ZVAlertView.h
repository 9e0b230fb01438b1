#pragma once
#include <string>

#include "platform/ui/TextField.h"
#include "platform/ui/View.h"

namespace zv {

// A toast: a small dark label laid over a view and removed after a delay.
class ZVAlertView : public View {
    Q_OBJECT
  public:
    // A new toast on every call (nothing is shared). It belongs to the parent once shown and
    // deletes itself when dismissed.
    static ZVAlertView* sharedAlertView();
    ZVAlertView();

    TextField* label = nullptr;

    void setText(const std::string& text);
    // Frame := rect (parent's coordinates), label fills it, added on top of the parent's views.
    void showAlert(const Rect& rect, View* parentView);
    // Runs dismiss() on the main run loop after the delay (seconds); a toast whose parent went
    // away before then is already gone and nothing happens.
    void dismissWithDelay(double seconds);
    void dismiss();
};

}  // namespace zv
