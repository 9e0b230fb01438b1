#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "phone_window/CustomWindowButtonView.h"
#include "phone_window/ZVUnConnectView.h"
#include "phone_window/ZorvelAndroidScreenView.h"
#include "phone_window/ZorvelBaseView.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/TextField.h"

namespace zv {

// Receiver of the phone view's reports (the phone window's controller); every operation
// optional. Points are in the phone's screen pixels, origin at its top-left corner.
class MainViewDelegate {
  public:
    virtual ~MainViewDelegate() = default;
    virtual void minimizeAct() {}
    virtual void toolActIsHidden(bool hidden) {}
    virtual void fullScreenAct() {}
    virtual void closeAct() {}
    virtual void reconnectZVMV() {}
    virtual void menuLeftAct() {}
    virtual void menuMidAct() {}
    virtual void menuRightAct() {}
    virtual void zorvelMouseDown(Point p) {}
    virtual void zorvelMouseUp(Point p) {}
    virtual void zorvelMouseDragged(Point p) {}
    virtual void zorvelScrollWheel(double keyCode) {}
};

// The phone-shaped body of a phone window: the stretched phone skin with the mirrored screen
// inside, the menu, home and back keys, the window buttons, the slot badge, the system logo,
// the earpiece, the tool-bar toggle and the not-connected overlay, laid out for the four
// orientations (0 upright, 1 and 3 on a side, 2 upside down). Clicks, drags and wheel turns on
// the screen are reported to the delegate in the phone's pixels.
class ZorvelMainView : public ZorvelBaseView, public WindowBtnDelegate, public ZVUnConnectViewDelegate {
    Q_OBJECT
  public:
    explicit ZorvelMainView(const Rect& frame);
    ~ZorvelMainView() override;

    MainViewDelegate* delegate = nullptr;  // not owned

    // Subviews (owned by the view).
    ImageView* phoneImageV = nullptr;
    CustomWindowButtonView* winBtn = nullptr;
    View* screenView = nullptr;
    ZorvelAndroidScreenView* imageBG = nullptr;
    ImageView* imageScreenView = nullptr;
    ZVUnConnectView* unconnectView = nullptr;
    Button* toolBtn = nullptr;
    Button* menuLeftBtn = nullptr;
    Button* menuMidBtn = nullptr;
    Button* menuMidBtniOS = nullptr;
    Button* menuRightBtn = nullptr;
    TextField* textF = nullptr;
    ImageView* phoneTypeV = nullptr;
    ImageView* phoneHeadimageV = nullptr;

    int64_t screenOrientation() const { return screenOrientation_; }
    int64_t flag() const { return flag_; }
    bool isMainControl() const { return isMainControl_; }
    bool toolBtnState() const { return toolBtnState_; }
    void setToolBtnState(bool state) { toolBtnState_ = state; }
    bool mouseDownInImageBG() const { return mouseDownInImageBG_; }
    // The name of the skin picture shown now (the frame shows it stretched).
    const std::string& skinName() const { return skinName_; }

    // Skin pictures of an orientation (0–3): skin, master skin, earpiece, menu key, back key.
    struct OrientationImages {
        const char* skin;
        const char* masterSkin;
        const char* earpiece;
        const char* menuKey;
        const char* backKey;
    };
    static const std::array<OrientationImages, 4> imageArr;

    void rotateFrameNum(int64_t orientation);
    void setMainViewControl(bool mainControl);
    void setPhoneStyle(int64_t style);
    void fullScreenHide(bool hide, int64_t phoneStyle);
    void zvMVfullScreenBtnHide(bool enabled);
    void toolBtnAct();
    void menuLeftAct();
    void menuMidAct();
    void menuRightAct();
    void menuMidActiOS() {}

    // WindowBtnDelegate
    void closeAct() override;
    void minimizeAct() override;
    void fullScreenAct() override;
    // ZVUnConnectViewDelegate
    void reconnectZVUn() override;

    // A point of the screen area (bottom-left coordinates) in phone pixels, for a screen area
    // of rect's size and the current orientation and stream size.
    Point screenPoint2PhonePoint(Point p, const Rect& rect) const;

    void mouseDown(const MouseEvent& event) override;
    void mouseUp(const MouseEvent& event) override;
    void mouseDragged(const MouseEvent& event) override;
    void scrollWheel(const MouseEvent& event) override;
    void mouseEntered(const MouseEvent& event) override;
    void mouseExited(const MouseEvent& event) override;

    // The drag counter shared by all phone views of the process (never reset).
    static int32_t dragCount();

  private:
    void createSubviewFrame(const Rect& frame);
    void setSkin(const char* name);
    Point phonePointFor(const MouseEvent& event) const;

    int64_t screenOrientation_ = 0;
    int64_t flag_ = 0;
    bool isMainControl_ = false;
    bool toolBtnState_ = true;
    bool mouseDownInImageBG_ = false;
    std::string skinName_;
};

}  // namespace zv
