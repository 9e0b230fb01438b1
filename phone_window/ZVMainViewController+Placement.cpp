// Where a phone window stands: its slot badge, its place beside the window of the previous slot,
// the line-up, and the blink that answers a double-click on its row.
#include <QFont>
#include <cstdio>

#include "phone_window/ZVMainViewController.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"
#include "platform/ui/Application.h"
#include "platform/ui/Coordinates.h"

namespace zv {

namespace {
std::string lf(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%lf", v);
    return buf;
}
float floatValue(const std::map<std::string, std::string>& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end()) return 0;
    return std::strtof(it->second.c_str(), nullptr);
}
}  // namespace

void ZVMainViewController::setphoneVCSizeDictWidth(double w, double h) {
    if (!phoneVCSizeDict_) return;
    (*phoneVCSizeDict_)["width"] = lf(w);
    (*phoneVCSizeDict_)["height"] = lf(h);
}

void ZVMainViewController::setphoneVCSizeDictOriginX(double x, double y) {
    if (!phoneVCSizeDict_) return;
    (*phoneVCSizeDict_)["x"] = lf(x);
    (*phoneVCSizeDict_)["y"] = lf(y);
}

void ZVMainViewController::setMainViewGrade(const std::string& g) {
    mainV_->textF->setText(g);
    if (std::strtol(g.c_str(), nullptr, 10) >= 10) mainV_->textF->setFontSize(6);
    Rect sf = mainV_->screenView->frame();
    setphoneVCSizeDictWidth(sf.width(), sf.height());
    setMainViewLocation(g);
}

void ZVMainViewController::setMainViewLocation(const std::string&) {
    Application& app = Application::shared();
    bool menuBar = app.menuBarVisible();
    app.setMenuBarVisible(true);
    Rect s = mainScreenFrame();
    double sh = mainV_->screenView->frame().height();
    // The slot positions count from the height of the screen area, not the window's: the
    // dictionary keeps them as they are, so the rows of the slots that follow come out right, and
    // the window itself stands where it stays on the screen.
    Size size = window_->frame().size;
    if (grade_ == 1) {
        double y0 = s.height() - sh;
        setphoneVCSizeDictOriginX(0, y0);
        setWindowFrameOnScreen(Rect(0, y0, size.width, size.height));
        setphoneVCSizeDictWidth(width_, height_);
    } else {
        if (deviceType_ == DeviceTypeIOS) setphoneVCSizeDictWidth(width_, height_);
        PhoneVCSizeDict p;
        if (auto list = listener()) p = list->getPreviousPhoneVCSizeDictWithDeviceId(deviceId_);
        std::map<std::string, std::string> prev = p ? *p : std::map<std::string, std::string>{{"y", "1000"}};
        // The previous window is its phone's width and its tool bar's room wide (and its frame's
        // border too while the phone lies on its side): the next one stands right of all of it,
        // not over the tool bar.
        float prevWidth = floatValue(prev, "width");
        float besidePhone =
            prevWidth > floatValue(prev, "height") ? kFrameBorder + kToolBarWidth : kToolBarWidth;
        float nx = floatValue(prev, "x") + (prevWidth > 0 ? prevWidth + besidePhone : 0);
        float py = floatValue(prev, "y");
        double ny = py == 1000.0f ? s.height() - sh : py;
        SystemLog::logf("456456456 = %lf", ny);
        double x = nx;
        // The window wraps when it would not fit whole, its tool bar included.
        if (size.width + x > s.width()) {
            x = 0;
            ny = (s.height() - sh > py) ? s.height() - sh : s.height() - (sh + 95) * 2;
        }
        setWindowFrameOnScreen(Rect(x, ny, size.width, size.height));
        setphoneVCSizeDictOriginX(x, ny);
    }
    app.setMenuBarVisible(menuBar);
}

void ZVMainViewController::updateSize(int64_t target, const std::vector<int64_t>&) {
    if (mainV_->unconnectView->isHidden()) {
        if (deviceModel_) grade_ = deviceModel_->deviceNum();
        SystemLog::logf("%d", static_cast<int>(grade_));
        for (int turns = 0; rotateTime_ % 4 != 0 && turns < 4; ++turns) {
            SystemLog::logf("%ld", static_cast<long>(rotateTime_));
            toolV_->rotateActMouseFollow(false);
        }
        while (changeSizeTime_ != target) {
            int64_t before = changeSizeTime_;
            toolV_->narrowActMouseFollow(false);
            // The tool bar refuses steps beyond its smallest size; the window keeps that size.
            if (changeSizeTime_ == before) break;
        }
    }
    setMainViewLocation(std::to_string(grade_));
}

void ZVMainViewController::beSelected() {
    twinkleTime_ = 0;
    twinkleTick(++twinkleGeneration_);
}

// One tick of the half-second blink timer (main thread); a newer blink ends the older one.
void ZVMainViewController::twinkleTick(uint64_t generation) {
    if (twinkleGeneration_ != generation) return;
    bool last = twinkleTime_ == 4;
    twinkleAction();
    if (last) return;
    std::weak_ptr<ZVMainViewController> weak = weak_from_this();
    dispatch::after(0.5, dispatch::mainQueue(), [weak, generation] {
        if (auto self = weak.lock()) self->twinkleTick(generation);
    });
}

void ZVMainViewController::twinkleAction() {
    if (twinkleTime_ == 4) {
        ++twinkleGeneration_;
        mainV_->setMainViewControl(isMainControl_);
    } else {
        mainV_->setMainViewControl(twinkleTime_ % 2 == 0);
    }
    twinkleTime_ += 1;
}

}  // namespace zv
