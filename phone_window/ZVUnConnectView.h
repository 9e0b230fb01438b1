#pragma once
#include <QColor>
#include <string>

#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/ProgressIndicator.h"
#include "platform/ui/TextField.h"
#include "platform/ui/View.h"

namespace zv {

class ZVUnConnectViewDelegate {
  public:
    virtual ~ZVUnConnectViewDelegate() = default;
    virtual void reconnectZVUn() {}
};

// The overlay over a phone window's screen area while the phone's screen is not shown:
// 1 connecting, 2 not connected (error picture, causes, reconnect button), 3 downloading the
// plug-in (progress bar), 4 shutting down. Other states count as 2.
class ZVUnConnectView : public View {
    Q_OBJECT
  public:
    explicit ZVUnConnectView(const Rect& frame);

    ZVUnConnectViewDelegate* delegate = nullptr;  // not owned

    void changeState(unsigned long state);
    // fraction done 0.0–1.0: bar at fraction × 100, state 3 below 100, state 1 from 100 on.
    void setProgressValue(double fraction);
    void resizeSubviewFrame();
    void onBtnButtonConnect();
    // Gives the button's whole title the colour.
    static void setTextColor(Button* button, const QColor& color);

    // The contents, bottom to top (owned by the overlay).
    TextField* textViewTitle = nullptr;
    TextField* textViewConnect = nullptr;
    ImageView* imageConnect = nullptr;
    TextField* textViewLoading = nullptr;
    Button* buttonConnect = nullptr;
    ProgressIndicator* progress = nullptr;

    // The five lines of likely causes, joined by CR LF (an Android phone's).
    static std::string causesText();
    // The cause while the adb server is gone (an Android phone's), before localisation.
    static constexpr const char* kCauseAdbServerGone = "-adb服务已断开，恢复后手机会自动重新连接";
    // What the not-connected look says under its title; causesText() until set otherwise.
    void setCauses(const std::string& text);

  private:
    void createSubviewFrame(const Rect& frame);
};

}  // namespace zv
