#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "phone_window/ZVMainViewController.h"

namespace zv {

// Where a phone window stands: its slot badge, its placement entry (shared with the phone list,
// which places the next slot's window from it), its place beside the window of the previous
// slot, the line-up to a zoom step, and the blink that answers a double-click on its row.
//
// Held by its controller for the controller's whole life; main thread.
class ZVMainViewController::Placement {
  public:
    explicit Placement(ZVMainViewController& owner) : owner_(owner) {}
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

    PhoneVCSizeDict phoneVCSizeDict() const { return phoneVCSizeDict_; }
    // Takes the placement entry the phone list keeps for this phone.
    void takeEntryFromList();
    void setphoneVCSizeDictWidth(double w, double h);
    void setphoneVCSizeDictOriginX(double x, double y);
    void setMainViewGrade(const std::string& grade);
    void setMainViewLocation(const std::string& unused);
    void updateSize(int64_t target, const std::vector<int64_t>& removeArr);
    void beSelected();
    void twinkleAction();
    // After the user turned or zoomed this window: it and its neighbours stop overlapping, as the
    // line-up would have them.
    void makeRoomBesideNeighbours();

  private:
    void pushNeighboursRight(size_t depth);
    std::vector<std::shared_ptr<ZVMainViewController>> shownNeighbours() const;
    void twinkleTick(uint64_t generation);

    ZVMainViewController& owner_;
    PhoneVCSizeDict phoneVCSizeDict_;
    int64_t twinkleTime_ = 0;
    uint64_t twinkleGeneration_ = 0;
};

}  // namespace zv
