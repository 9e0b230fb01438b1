#pragma once
#include <QImage>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "agent/AgentProtocol.h"
#include "core/Records.h"
#include "phone_window/CustomWindowButtonView.h"
#include "phone_window/PhoneWindowHost.h"
#include "phone_window/ZorvelBaseWindow.h"
#include "phone_window/ZorvelMainView.h"
#include "phone_window/ZorvelToolMenuView.h"

namespace zv {

class LogManager;
class iKELDADevice;
class ZorvelVidoSocket;
struct Notification;

// Input packet types sent to the phone's agent (agent/AgentProtocol.h).
enum InputEvent : int32_t {
    InputEventHome = agent::kInputHome,
    InputEventBack = agent::kInputBack,
    InputEventMenu = agent::kInputMenu,
    InputEventPower = agent::kInputPower,
    InputEventChar = agent::kInputChar,
    InputEventKey = agent::kInputKey,
    InputEventMouseMove = agent::kInputMouseMove,
    InputEventMouseDown = agent::kInputMouseDown,
    InputEventMouseUp = agent::kInputMouseUp,
};

// The controller of one phone window: owns the borderless window with the phone-shaped view,
// the tool bar and the full-screen window buttons, and the phone's report record. It reports row
// states to the phone list, lays the window out for the phone's screen (+Geometry) and turns
// mouse and keys into input packets (+Input). The rest is done by the parts it holds, one topic
// each, declared in the topic's header: AndroidHalf (+Android: the agent start and the stream
// client), IOSHalf (+iOS: the screenshot loop), Recording (+Recording: screenshots and the MP4
// recording) and Placement (+Placement: slot badge, place beside the previous window, blink).
//
// Made by the phone list on the main thread, which hands itself in as the window's host; lives
// until the phone's cable is pulled. It reaches the list only through that PhoneWindowHost, and
// asks nothing of it once the host is gone.
class ZVMainViewController : public MainViewDelegate,
                             public ToolMenuDelegate,
                             public WindowBtnDelegate,
                             public ZorvelBaseWindowDelegate,
                             public std::enable_shared_from_this<ZVMainViewController> {
  public:
    // Reads the phone's row from its host, the phone list; nothing else happens until view() is
    // asked. The window does not keep its host alive.
    ZVMainViewController(const std::string& nibName, const std::string& bundle, const std::string& deviceId,
                         std::weak_ptr<PhoneWindowHost> host);
    ~ZVMainViewController() override;

    // The controller's view (the window's content); the first call builds the window, registers
    // the observers and starts the connection.
    View* view();
    ZorvelBaseWindow* window() const { return window_; }
    bool isViewLoaded() const { return window_ != nullptr; }

    const std::string& deviceId() const { return deviceId_; }
    ListenDeviceModelPtr deviceModel() const { return deviceModel_; }
    int32_t deviceType() const { return deviceType_; }
    int64_t grade() const { return grade_; }
    int32_t socketPort() const { return socketPort_; }
    const std::shared_ptr<ZorvelVidoSocket>& socket() const;
    const PhoneInfoModel& phoneInfoModel() const { return phoneInfoModel_; }
    ZorvelMainView* mainV() const { return mainV_; }
    ZorvelToolMenuView* toolV() const { return toolV_; }
    CustomWindowButtonView* winBtnV() const { return winBtnV_; }
    PhoneVCSizeDict phoneVCSizeDict() const;
    bool isMainControl() const { return isMainControl_; }
    void setIsMainControl(bool v) { isMainControl_ = v; }
    bool disconnectStyle() const { return disconnectStyle_; }

    // Connection and lifecycle; the Android connection is carried out by the AndroidHalf part
    // (+Android).
    void creatSubview();
    void initializationPhoneInfo();
    void connectShow();
    void deviceConnSuccess(const Notification& note);
    void deviceConnFailure(const Notification& note);
    // Shows the loss of the stream; `reconnecting`: the stream client is connecting again by
    // itself (the connecting look, the row still running).
    void sendAndroidConnFailure(const std::string& deviceId, bool reconnecting = false);
    void toolButtonEnabled(bool enabled, int32_t deviceType);
    void setIsStop(bool stop);
    void closeAct() override;
    void cancelRegisterNotifications();
    void allWindowMiNi(const Notification& note);
    void minimizeAct() override;
    void toolAboutAct() override;
    // The overlay went to its connecting look. When the window did not put it there itself (the
    // overlay's reconnect button did), the phone is started again the way its row's stop and
    // start buttons do it.
    void reconnectZVMV() override;
    // Every state the window itself gives its overlay goes through here (main thread).
    void showOverlayState(unsigned state);

    // iOS mirroring (main thread), carried out by the IOSHalf part (+iOS): the screenshot loop,
    // the disk-image download's progress and outcome, the power-off and the app list. A loop
    // that fails shows the failure and is started again after a short back-off until pictures
    // come; stop ends it, start, the overlay's reconnect button and a finished download start it
    // anew.
    const std::string& UDID() const;
    std::shared_ptr<iKELDADevice> device() const;
    void updateScreenshot();
    void stopIOSMirroring();
    // A new connection: the connecting look, row state 2, a new loop.
    void restartIOSMirroring();
    // The picture of the device as it came (not scaled to the window), for screenshots.
    QImage iOSScreenshotImage() const;
    void diskImageDownloading(const Notification& note);
    void diskImageDownloaded(const Notification& note);
    void diskImageDownloadFailure(const Notification& note);
    void iOSDeviceClosing();
    void toolOpenIOSAPPList() override;
    // The nominal size at the first picture from the device's screen in pixels and its scale.
    static Size iOSSizeAtConnection(double screenWidth, double screenHeight, double scale, double mainHeight,
                                    double mainWidth);
    // "750 * 1334": width, then height, cut to whole numbers.
    static std::string iOSResolution(double screenWidth, double screenHeight);
    // The window's title: "name (identifier)", or the identifier while the name is unknown.
    static std::string windowTitle(const std::string& name, const std::string& deviceId);
    // Seconds before the n-th automatic new start of a failed screenshot loop (n from 1).
    static double iOSRetryDelay(int failures);
    // The screen in pixels a window is laid out for: the device's own ScreenWidth and
    // ScreenHeight when both are a size, else the size of the device's pictures.
    static Size iOSScreenPixels(double screenWidth, double screenHeight, const QImage& picture);
    // How long a device that accepted a shutdown may stay attached before its window and row
    // show it as not connected.
    static double iOSShutdownSeconds();
    static void setIOSShutdownSecondsForTesting(double seconds);  // 0: the default again

    // Geometry: zoom, rotation, full screen, tool bar hidden or shown.
    double width() const { return width_; }
    double height() const { return height_; }
    double toolHigh() const { return toolHigh_; }
    double y() const { return y_; }
    int64_t rotateTime() const { return rotateTime_; }
    int64_t changeSizeTime() const { return changeSizeTime_; }
    bool fullState() const { return fullState_; }
    void toolNarrowActMouseFollow(bool follow) override;
    void toolEnlargeActMouseFollow(bool follow) override;
    void toolRotateActMouseFollow(bool follow) override;
    void fullScreenRotateNum(int64_t orientation);
    void fullScreenAct() override;
    void NarrowActReduct(bool toggle) override;
    void toolActIsHidden(bool hide) override;
    void didExitFull(const Notification& note);
    void changeMouseLocation(Point p);
    static double getWidth(double w, double h, double screenHeight);
    // The nominal size for a stream of vw x vh pixels on a screen sw x sh points: half the
    // screen's height, the stream's proportions kept between 1:4 and 4:1, at most as wide as
    // the screen leaves beside the tool bar.
    static Size sizeAtConnection(int32_t vw, int32_t vh, double screenHeight, double screenWidth);
    // The nominal size that `steps` zoom steps (in: positive, out: negative) give from `upright`,
    // rounded as every zoom step rounds, then turned by `orientation` quarter turns.
    static Size keptTurnAndZoom(Size upright, int64_t steps, int64_t orientation);
    // The frame moved the least so that it lies on the main screen (left and top edges first).
    static Rect keptOnScreen(const Rect& frame);

    // Placement, grade and blinking: carried out by the Placement part (+Placement).
    void setMainViewGrade(const std::string& grade);
    void setMainViewLocation(const std::string& unused);
    void updateSize(int64_t target, const std::vector<int64_t>& removeArr);
    void setphoneVCSizeDictWidth(double w, double h);
    void setphoneVCSizeDictOriginX(double x, double y);
    void beSelected();
    void twinkleAction();

    // Input and master control.
    void menuLeftAct() override;
    void menuMidAct() override;
    void menuRightAct() override;
    void zorvelMouseDown(Point p) override;
    void zorvelMouseUp(Point p) override;
    void zorvelMouseDragged(Point p) override;
    void zorvelScrollWheel(double keyCode) override;
    void zorvelKeyDown(const KeyEvent& event) override;
    void toolPowerAct() override;
    void setMainControl(bool mainControl);
    void sendMenuActAndToolAct(const std::string& name);
    void sendMouse(const std::string& name, Point p);
    void sendScroll(const std::string& name, double value);
    void sendKeyDown(const std::string& name, const KeyEvent& event);
    bool isLocalDeivce(const Notification& note) const;
    // The packet (type, code) of a key press; false for keys that send nothing.
    static bool translateKey(const KeyEvent& event, int32_t& type, int32_t& code);

    // Screenshots and recording: carried out by the Recording part (+Recording).
    void toolScreenShotAct() override;
    void toolFileAct() override;
    void toolRecordAct(Button* sender) override;
    void masterControlRecord() { toolRecordAct(nullptr); }
    void timeAction();
    bool bVideoFlag() const;
    int64_t recordTime() const;
    // Ends a running recording and waits until its file is finished (any thread but the
    // recording's own).
    void finishRecording();
    // Ends a running recording because its window closes or its phone stops: the clock stops
    // and the recording thread finishes the file (main thread; no announcement, no toast).
    void endRecordingWithWindow();
    // What the window says over the phone when a recording cannot be written: the system's
    // error number, and whether the file could not even be made in `folder`.
    static std::string recordingFailureText(int error, bool creating, const std::string& folder);
    // "<picture folder>/ZRV<yyyyMMddHHmmss><device id>.jpg" for that moment; "" without a folder.
    std::string screenShotPath(std::time_t when) const;

  private:
    // Room the tool bar takes beside the phone in the window.
    static constexpr double kToolBarWidth = 80;
    // The phone frame's border along the screen's long side, both ends together (40 points at
    // each): the phone view is the screen's size and this.
    static constexpr double kFrameBorder = 80;

    void loadView();
    void viewDidLoad();
    void registerObservers();
    void standardLayout();
    void resizeKeepingTop(double w, double h);
    void followPointer(bool follow, double offsetBelowTop);
    void setRowState(int state);
    std::shared_ptr<PhoneWindowHost> listener() const;
    void writeLog(const std::string& line) const;
    // Where the window's geometry steps start from, and how they set the window: see +Geometry.
    Rect geometryBase() const;
    void setWindowFrameOnScreen(const Rect& nominal, bool animate = false);
    void repeatIfStreaming(const Notification& note, void (ZVMainViewController::*action)());

    const std::string deviceId_;
    const std::weak_ptr<PhoneWindowHost> host_;
    ListenDeviceModelPtr deviceModel_;
    int32_t deviceType_ = 0;
    int64_t grade_ = 0;
    std::atomic<int32_t> socketPort_{0};
    PhoneInfoModel phoneInfoModel_;
    LogManager* logMVC_ = nullptr;

    ZorvelBaseWindow* window_ = nullptr;
    ZorvelMainView* mainV_ = nullptr;
    ZorvelToolMenuView* toolV_ = nullptr;
    CustomWindowButtonView* winBtnV_ = nullptr;

    std::atomic<bool> isMainControl_{false};
    bool disconnectStyle_ = true;

    double width_ = 330;
    double height_ = 660;
    double toolHigh_ = 525;
    double y_ = 320;
    int64_t rotateTime_ = 0;
    int64_t changeSizeTime_ = 0;
    bool fullState_ = false;
    int64_t fullNarrowTime_ = 0;
    double multiple_ = 1;
    Rect fullFrame_;
    Size beforeFullScreenSize_;
    bool recordIsMainController_ = false;
    bool recordIsToolHidden_ = false;
    bool clickbtnclose_ = false;
    // Set while the window itself shows the overlay's connecting look.
    bool showingConnecting_ = false;
    // The frame the last geometry step asked for, and the one the window got on the screen.
    Rect nominalFrame_;
    Rect placedFrame_;

    // Set when the phone list drops the controller (cable pulled): late agent-start outcomes
    // change nothing then.
    std::atomic<bool> unplugged_{false};

    // The parts the window is made of, each a whole topic in a header and a source of its own.
    class Recording;
    class Placement;
    class AndroidHalf;
    class IOSHalf;
    std::unique_ptr<Recording> recording_;
    std::unique_ptr<Placement> placement_;
    std::unique_ptr<AndroidHalf> android_;
    std::unique_ptr<IOSHalf> ios_;
};

}  // namespace zv
