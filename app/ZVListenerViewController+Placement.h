#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/ZVListenerViewController.h"

namespace zv {

// The placement store of the phone list: one placement entry per shown phone window (the same
// object the window writes its place into, so the next slot's window can stand beside it), and
// the removed-slot list, the slot numbers of phones whose windows went away, which the line-up
// hands to every window.
//
// An entry exists while its phone's window is shown: made when the window opens or the phone is
// started, dropped when it is stopped, closed or unplugged. Any thread; one lock of its own
// guards both; nothing is called while it is held, so callers may hold another part's lock.
class ZVListenerViewController::PlacementStore {
  public:
    PlacementStore() = default;
    PlacementStore(const PlacementStore&) = delete;
    PlacementStore& operator=(const PlacementStore&) = delete;

    // Empties the entries and the removed-slot list (start-up).
    void clear();

    // A new entry ("0" under all four keys) replaces any earlier one of the phone.
    void add(const std::string& deviceId);
    void remove(const std::string& deviceId);
    // The phone's entry itself, or null.
    PhoneVCSizeDict entry(const std::string& deviceId) const;
    // The entry of the phone with the nearest slot below `slot` (less than 100 slots below), or
    // a default entry with "y" "1000" that tells the window nothing stands before it. `slotOf`
    // gives the slot of a phone that has an entry; it is called without this store's lock held.
    PhoneVCSizeDict previous(int slot, const std::function<int(const std::string&)>& slotOf) const;

    // The removed-slot list: a number may stand in it more than once.
    void addRemovedSlot(int64_t slot);
    // Takes out the first occurrence of the slot (its vacated row was reused).
    void takeRemovedSlot(int64_t slot);
    // Takes out every occurrence of the slot (its phone was started again).
    void takeEveryRemovedSlot(int64_t slot);
    std::vector<int64_t> removedSlots() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, PhoneVCSizeDict> phoneVCSizeDict_;
    std::vector<int64_t> removeGradeArray_;
};

}  // namespace zv
