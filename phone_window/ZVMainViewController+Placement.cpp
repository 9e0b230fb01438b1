// Where a phone window stands: its slot badge, its place beside the window of the previous slot,
// the line-up, and the blink that answers a double-click on its row.
#include <QFont>
#include <algorithm>
#include <cstdio>

#include "phone_window/ZVMainViewController+Placement.h"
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

void ZVMainViewController::Placement::takeEntryFromList() {
    if (auto list = owner_.listener())
        phoneVCSizeDict_ = list->getPhoneVCSizeDictWithDeviceId(owner_.deviceId_);
}

void ZVMainViewController::Placement::setphoneVCSizeDictWidth(double w, double h) {
    if (!phoneVCSizeDict_) return;
    (*phoneVCSizeDict_)["width"] = lf(w);
    (*phoneVCSizeDict_)["height"] = lf(h);
}

void ZVMainViewController::Placement::setphoneVCSizeDictOriginX(double x, double y) {
    if (!phoneVCSizeDict_) return;
    (*phoneVCSizeDict_)["x"] = lf(x);
    (*phoneVCSizeDict_)["y"] = lf(y);
}

void ZVMainViewController::Placement::setMainViewGrade(const std::string& g) {
    owner_.mainV_->textF->setText(g);
    if (std::strtol(g.c_str(), nullptr, 10) >= 10) owner_.mainV_->textF->setFontSize(6);
    Rect sf = owner_.mainV_->screenView->frame();
    setphoneVCSizeDictWidth(sf.width(), sf.height());
    setMainViewLocation(g);
}

void ZVMainViewController::Placement::setMainViewLocation(const std::string&) {
    Application& app = Application::shared();
    bool menuBar = app.menuBarVisible();
    app.setMenuBarVisible(true);
    Rect s = mainScreenFrame();
    double sh = owner_.mainV_->screenView->frame().height();
    // The slot positions count from the height of the screen area, not the window's: the
    // dictionary keeps them as they are, so the rows of the slots that follow come out right, and
    // the window itself stands where it stays on the screen.
    Size size = owner_.window_->frame().size;
    if (owner_.grade_ == 1) {
        double y0 = s.height() - sh;
        setphoneVCSizeDictOriginX(0, y0);
        owner_.setWindowFrameOnScreen(Rect(0, y0, size.width, size.height));
        setphoneVCSizeDictWidth(owner_.width_, owner_.height_);
    } else {
        if (owner_.deviceType_ == DeviceTypeIOS) setphoneVCSizeDictWidth(owner_.width_, owner_.height_);
        PhoneVCSizeDict p;
        if (auto list = owner_.listener()) p = list->getPreviousPhoneVCSizeDictWithDeviceId(owner_.deviceId_);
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
        double x = nx;
        // The window wraps when it would not fit whole, its tool bar included.
        if (size.width + x > s.width()) {
            x = 0;
            ny = (s.height() - sh > py) ? s.height() - sh : s.height() - (sh + 95) * 2;
        }
        owner_.setWindowFrameOnScreen(Rect(x, ny, size.width, size.height));
        setphoneVCSizeDictOriginX(x, ny);
    }
    app.setMenuBarVisible(menuBar);
}

std::vector<std::shared_ptr<ZVMainViewController>> ZVMainViewController::Placement::shownNeighbours() const {
    std::vector<std::shared_ptr<ZVMainViewController>> out;
    auto list = owner_.listener();
    if (!list) return out;
    for (const auto& c : list->controllers())
        if (c.get() != &owner_ && c->window_ && c->window_->isVisible() && !c->window_->isMiniaturized() &&
            !c->fullState_)
            out.push_back(c);
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->window_->frame().x() < b->window_->frame().x(); });
    return out;
}

// A window that grew by a turn or a zoom step would cover part of the window beside it, tool bar
// included, or be covered by it. So it stands right of a window on its left that it now
// overlaps, and a window on its right that it overlaps stands right of it, which in turn makes
// room for the one after it; as far as the screen's right edge allows.
void ZVMainViewController::Placement::makeRoomBesideNeighbours() {
    if (owner_.fullState_) return;
    const double screenWidth = mainScreenFrame().width();
    auto neighbours = shownNeighbours();
    for (const auto& n : neighbours) {
        const Rect f = owner_.window_->frame();
        const Rect g = n->window_->frame();
        if (g.x() > f.x() || !f.intersects(g)) continue;
        const double x = std::min(g.maxX(), screenWidth - f.width());
        if (x > f.x()) owner_.setWindowFrameOnScreen(Rect(x, f.y(), f.width(), f.height()));
    }
    pushNeighboursRight(neighbours.size());
}

void ZVMainViewController::Placement::pushNeighboursRight(size_t depth) {
    if (depth == 0) return;
    const double screenWidth = mainScreenFrame().width();
    for (const auto& n : shownNeighbours()) {
        const Rect f = owner_.window_->frame();
        const Rect g = n->window_->frame();
        if (g.x() <= f.x() || !f.intersects(g)) continue;
        const double x = std::min(f.maxX(), screenWidth - g.width());
        if (x <= g.x()) continue;
        n->setWindowFrameOnScreen(Rect(x, g.y(), g.width(), g.height()));
        n->placement_->pushNeighboursRight(depth - 1);
    }
}

void ZVMainViewController::Placement::updateSize(int64_t target, const std::vector<int64_t>&) {
    if (owner_.mainV_->unconnectView->isHidden()) {
        if (owner_.deviceModel_) owner_.grade_ = owner_.deviceModel_->deviceNum();
        SystemLog::logf("%d", static_cast<int>(owner_.grade_));
        for (int turns = 0; owner_.rotateTime_ % 4 != 0 && turns < 4; ++turns) {
            SystemLog::logf("%ld", static_cast<long>(owner_.rotateTime_));
            owner_.toolV_->rotateActMouseFollow(false);
        }
        while (owner_.changeSizeTime_ != target) {
            int64_t before = owner_.changeSizeTime_;
            owner_.toolV_->narrowActMouseFollow(false);
            // The tool bar refuses steps beyond its smallest size; the window keeps that size.
            if (owner_.changeSizeTime_ == before) break;
        }
    }
    setMainViewLocation(std::to_string(owner_.grade_));
}

void ZVMainViewController::Placement::beSelected() {
    twinkleTime_ = 0;
    twinkleTick(++twinkleGeneration_);
}

// One tick of the half-second blink timer (main thread); a newer blink ends the older one.
void ZVMainViewController::Placement::twinkleTick(uint64_t generation) {
    if (twinkleGeneration_ != generation) return;
    bool last = twinkleTime_ == 4;
    twinkleAction();
    if (last) return;
    std::weak_ptr<ZVMainViewController> weak = owner_.weak_from_this();
    dispatch::after(0.5, dispatch::mainQueue(), [weak, generation] {
        if (auto self = weak.lock()) self->placement_->twinkleTick(generation);
    });
}

void ZVMainViewController::Placement::twinkleAction() {
    if (twinkleTime_ == 4) {
        ++twinkleGeneration_;
        owner_.mainV_->setMainViewControl(owner_.isMainControl_);
    } else {
        owner_.mainV_->setMainViewControl(twinkleTime_ % 2 == 0);
    }
    twinkleTime_ += 1;
}

// ---- the controller's operations, carried out here ---------------------------------------------

PhoneVCSizeDict ZVMainViewController::phoneVCSizeDict() const { return placement_->phoneVCSizeDict(); }
void ZVMainViewController::setphoneVCSizeDictWidth(double w, double h) {
    placement_->setphoneVCSizeDictWidth(w, h);
}
void ZVMainViewController::setphoneVCSizeDictOriginX(double x, double y) {
    placement_->setphoneVCSizeDictOriginX(x, y);
}
void ZVMainViewController::setMainViewGrade(const std::string& grade) { placement_->setMainViewGrade(grade); }
void ZVMainViewController::setMainViewLocation(const std::string& unused) {
    placement_->setMainViewLocation(unused);
}
void ZVMainViewController::updateSize(int64_t target, const std::vector<int64_t>& removeArr) {
    placement_->updateSize(target, removeArr);
}
void ZVMainViewController::beSelected() { placement_->beSelected(); }
void ZVMainViewController::twinkleAction() { placement_->twinkleAction(); }

}  // namespace zv
