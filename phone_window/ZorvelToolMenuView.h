#pragma once
#include <cstdint>

#include "phone_window/ZorvelBaseView.h"
#include "platform/ui/Image.h"

namespace zv {

class Button;
class ImageView;
class TextField;

// Receiver of the tool bar's buttons (the phone window's controller); every operation optional.
class ToolMenuDelegate {
  public:
    virtual ~ToolMenuDelegate() = default;
    virtual void toolPowerAct() {}
    virtual void toolRotateActMouseFollow(bool follow) {}
    virtual void toolEnlargeActMouseFollow(bool follow) {}
    virtual void toolNarrowActMouseFollow(bool follow) {}
    virtual void toolScreenShotAct() {}
    virtual void toolRecordAct(Button* sender) {}
    virtual void toolFileAct() {}
    virtual void toolAboutAct() {}
    virtual void toolTrasnFileAct() {}
    virtual void toolOpenIOSAPPList() {}
};

// The strip of tool buttons beside a phone: power, rotate, zoom in and out, screenshot, record
// (with its running time), screenshot folder, about, and six buttons that stay greyed. It keeps
// its own zoom level (0 largest to 8 smallest, 4 at start) and orientation count; every button
// becomes one delegate operation.
class ZorvelToolMenuView : public ZorvelBaseView {
    Q_OBJECT
  public:
    ZorvelToolMenuView(const Rect& frame, int32_t deviceType);

    ToolMenuDelegate* delegate = nullptr;  // not owned

    ImageView* imageBG = nullptr;
    Button* powerBtn = nullptr;
    Button* rotateBtn = nullptr;
    Button* enlargeBtn = nullptr;
    Button* narrowBtn = nullptr;
    Button* screenShotBtn = nullptr;
    Button* recordBtn = nullptr;
    Button* fileBtn = nullptr;
    Button* androidBtn = nullptr;
    Button* recordScriptBtn = nullptr;
    Button* scriptListBtn = nullptr;
    Button* trasnFileBtn = nullptr;
    Button* addressListBtn = nullptr;
    Button* settingBtn = nullptr;
    Button* aboutBtn = nullptr;
    TextField* recordTimeField = nullptr;

    int64_t rotateTime() const { return rotateTime_; }
    int64_t changeSizeTime() const { return changeSizeTime_; }
    int64_t recordChangeSizeTime() const { return recordChangeSizeTime_; }

    void ToolButtonEnabled(bool enabled, int32_t deviceType);
    void narrowActMouseFollow(bool follow);
    void enlargeActMouseFollow(bool follow);
    void rotateActMouseFollow(bool follow);
    void toolFullScreenState(bool entering);
    void initialInterface();
    void toolRecordStateChange(bool recording);
    static Image stretchableImageWithSize(Size size, EdgeInsets insets, const Image& image);

    void setFrame(const Rect& frame) override;

  private:
    void createSubview();
    void renderBackground();
    Button* makeButton(double x, double yFromTop, double width, const char* tooltip, const char* grayImage);
    void setButton(Button* button, bool enabled, const char* image);

    int64_t rotateTime_ = 0;
    int64_t changeSizeTime_ = 4;
    int64_t recordChangeSizeTime_ = 4;
};

}  // namespace zv
