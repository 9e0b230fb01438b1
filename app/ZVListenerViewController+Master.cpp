// The phone list's master choice: which connected Android phone, if any, is the master.
#include "app/ZVListenerViewController+Master.h"

namespace zv {

// Only the state is reset. controlIndex_ may keep an old row number, since stopPressed compares it
// only while controlState_ is 1 and masterPressed sets it before setting that state.
void ZVListenerViewController::MasterChoice::reset() {
    std::lock_guard lk(mutex_);
    controlState_ = 0;
}

ZVListenerViewController::MasterChoice::State ZVListenerViewController::MasterChoice::state() const {
    std::lock_guard lk(mutex_);
    // Both values are copied under one lock, so the index belongs to the state returned with it.
    return {controlState_, controlIndex_};
}

int ZVListenerViewController::MasterChoice::controlState() const {
    std::lock_guard lk(mutex_);
    return controlState_;
}

bool ZVListenerViewController::MasterChoice::masterPressed(int index, const ListenDeviceModelPtr& row) {
    std::lock_guard lk(mutex_);
    controlIndex_ = index;
    if (!row) return false;
    // From state 0 a press on row 2 sets its flag, moves to state 1 and returns true; pressing row
    // 2 again clears both and returns false.
    int s = controlState_;
    row->setIsMasterControl(s == 0);
    controlState_ = s == 0 ? 1 : 0;
    return row->isMasterControl();
}

void ZVListenerViewController::MasterChoice::stopPressed(int index, const ListenDeviceModelPtr& row) {
    std::lock_guard lk(mutex_);
    stopIndex_ = index;
    if (!row) return;
    // The master is recognised by index here: with row 2 as master, stopping row 1 changes nothing
    // but stopIndex_.
    if (controlState_ == 1 && stopIndex_ == controlIndex_) {
        controlState_ = 0;
        row->setIsMasterControl(false);
    }
}

void ZVListenerViewController::MasterChoice::endIfMaster(const ListenDeviceModelPtr& row) {
    std::lock_guard lk(mutex_);
    if (row && controlState_ == 1 && row->isMasterControl()) {
        row->setIsMasterControl(false);
        controlState_ = 0;
    }
}

// ---- the list controller's operations ---------------------------------------------------------

int ZVListenerViewController::controlState() const { return master_->controlState(); }

}  // namespace zv
