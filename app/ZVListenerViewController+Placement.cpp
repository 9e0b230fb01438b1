// The phone list's placement store: the placement entry of every shown phone window and the
// slots of the windows that went away.
#include "app/ZVListenerViewController+Placement.h"

#include <algorithm>

namespace zv {

namespace {
// Each call makes a map of its own, so a window writing into one entry never alters another
// phone's. The values are decimal text, not numbers.
PhoneVCSizeDict newSizeDict(const char* y) {
    return std::make_shared<std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"x", "0"}, {"y", y}, {"width", "0"}, {"height", "0"}});
}
}  // namespace

void ZVListenerViewController::PlacementStore::clear() {
    std::lock_guard lk(mutex_);
    phoneVCSizeDict_.clear();
    removeGradeArray_.clear();
}

void ZVListenerViewController::PlacementStore::add(const std::string& deviceId) {
    std::lock_guard lk(mutex_);
    // A holder of the phone's earlier entry keeps the old map, but what it writes there is no
    // longer seen through the store.
    phoneVCSizeDict_[deviceId] = newSizeDict("0");
}

void ZVListenerViewController::PlacementStore::remove(const std::string& deviceId) {
    std::lock_guard lk(mutex_);
    phoneVCSizeDict_.erase(deviceId);
}

PhoneVCSizeDict ZVListenerViewController::PlacementStore::entry(const std::string& deviceId) const {
    std::lock_guard lk(mutex_);
    auto it = phoneVCSizeDict_.find(deviceId);
    return it == phoneVCSizeDict_.end() ? nullptr : it->second;
}

PhoneVCSizeDict ZVListenerViewController::PlacementStore::previous(
    int slot, const std::function<int(const std::string&)>& slotOf) const {
    // The copy lets slotOf run unlocked, as it may take the lock of the rows. Only the pointers
    // are copied, so the entry returned is still the one its window writes into.
    std::map<std::string, PhoneVCSizeDict> entries;
    {
        std::lock_guard lk(mutex_);
        entries = phoneVCSizeDict_;
    }
    // An unknown phone (slot 0) or a vacated one (slot -1) skips the search, and so does a store
    // with fewer than two entries.
    if (slot > 0 && entries.size() > 1) {
        PhoneVCSizeDict best;
        int distance = 100;
        for (const auto& [key, entry] : entries) {
            int m = slotOf(key);
            // The first test rules out the phone itself and later slots; the second keeps the
            // nearest so far. For slot 5 with others at 2, 4 and 7, the distance goes from 100 to
            // 3 to 1, and the entry of slot 4 is returned.
            if (m < slot && slot - m < distance) {
                best = entry;
                distance = slot - m;
            }
        }
        if (best) return best;
    }
    // This default is not put into the store, so writing into it changes no phone's entry.
    return newSizeDict("1000");
}

void ZVListenerViewController::PlacementStore::addRemovedSlot(int64_t slot) {
    std::lock_guard lk(mutex_);
    removeGradeArray_.push_back(slot);
}

void ZVListenerViewController::PlacementStore::takeRemovedSlot(int64_t slot) {
    std::lock_guard lk(mutex_);
    // One vacated row is reused at a time, so one number goes: taking 3 from 3, 5, 3 leaves 5, 3.
    // A slot not in the list changes nothing.
    auto taken = std::find(removeGradeArray_.begin(), removeGradeArray_.end(), slot);
    if (taken != removeGradeArray_.end()) removeGradeArray_.erase(taken);
}

void ZVListenerViewController::PlacementStore::takeEveryRemovedSlot(int64_t slot) {
    std::lock_guard lk(mutex_);
    // Taking 3 from 3, 5, 3 leaves only 5; the others keep their order.
    removeGradeArray_.erase(std::remove(removeGradeArray_.begin(), removeGradeArray_.end(), slot),
                            removeGradeArray_.end());
}

std::vector<int64_t> ZVListenerViewController::PlacementStore::removedSlots() const {
    std::lock_guard lk(mutex_);
    return removeGradeArray_;
}

// ---- the list controller's operations ---------------------------------------------------------

PhoneVCSizeDict ZVListenerViewController::getPhoneVCSizeDictWithDeviceId(const std::string& deviceId) const {
    return placement_->entry(deviceId);
}

PhoneVCSizeDict ZVListenerViewController::getPreviousPhoneVCSizeDictWithDeviceId(
    const std::string& deviceId) const {
    auto own = getModelWithDeviceId(deviceId);
    // Each lookup goes to the rows by itself, so rows may change between two calls. A phone
    // without a row counts as slot 0.
    return placement_->previous(own ? own->deviceNum() : 0, [this](const std::string& id) {
        auto row = getModelWithDeviceId(id);
        return row ? static_cast<int>(row->deviceNum()) : 0;
    });
}

void ZVListenerViewController::addDicToPhoneVCSizeDict(const std::string& deviceId) {
    placement_->add(deviceId);
}

void ZVListenerViewController::removeDicFromPhoneVCSizeDict(const std::string& deviceId) {
    placement_->remove(deviceId);
}

std::vector<int64_t> ZVListenerViewController::removeGradeArray() const { return placement_->removedSlots(); }

}  // namespace zv
