// The phone list's rows and its connected-once table.
#include "app/ZVListenerViewController+Rows.h"

#include <algorithm>

namespace zv {

// Rows and connected-once marks go together under one lock. Row objects that callers still hold
// live on outside the list.
void ZVListenerViewController::PhoneRows::clear() {
    std::lock_guard lk(mutex_);
    localUSBDeviceArray_.clear();
    connDeviceDict_.clear();
}

namespace {
// Writes the record into the row as a new row at list index `index`.
void fillRow(ListenDeviceModel& row, const BaseDeviceModel& record, size_t index) {
    row.setDeviceId(record.deviceId());
    row.setDeviceName(record.deviceName());
    row.setDeviceState(record.deviceState());
    row.setAdbState(record.adbState());
    row.setDeviceType(record.deviceType());
    // Slots count from 1, so that a number above 0 means a live row and -1 a vacated one. Index 2
    // gives slot 3.
    row.setDeviceNum(static_cast<int32_t>(index) + 1);
    row.setIsMasterControl(false);
    row.setIsStop(false);
    // The port follows the position in the list, not the phone: index 2 gives kAgentPortBase + 3,
    // and a phone placed in a reused row takes over that row's port.
    row.setPort(kAgentPortBase + static_cast<int32_t>(index) + 1);
    row.setDeviceConnectType(0);
}
}  // namespace

// Takes no lock and leaves the list alone, so append and place can call it while they hold the
// lock. The caller puts the row in.
ListenDeviceModelPtr ZVListenerViewController::PhoneRows::makeRow(const BaseDeviceModel& record, size_t index) {
    auto row = std::make_shared<ListenDeviceModel>();
    fillRow(*row, record, index);
    return row;
}

std::vector<ListenDeviceModelPtr> ZVListenerViewController::PhoneRows::all() const {
    std::lock_guard lk(mutex_);
    // The caller gets its own list but the same row objects: later additions don't show in it,
    // while changes to a row do.
    return localUSBDeviceArray_;
}

size_t ZVListenerViewController::PhoneRows::count() const {
    std::lock_guard lk(mutex_);
    return localUSBDeviceArray_.size();
}

ListenDeviceModelPtr ZVListenerViewController::PhoneRows::at(int index) const {
    std::lock_guard lk(mutex_);
    // The size is cast to int so the comparison stays signed. A negative or too large index, such
    // as one from a table that is out of date, gives null.
    if (index < 0 || index >= static_cast<int>(localUSBDeviceArray_.size())) return nullptr;
    return localUSBDeviceArray_[index];
}

// The caller must hold mutex_ and use the iterator before letting go of it. Vacated rows match
// too, and of several rows with the same id the earliest wins.
ZVListenerViewController::PhoneRows::Rows::const_iterator ZVListenerViewController::PhoneRows::firstLocked(
    const std::string& deviceId) const {
    return std::find_if(localUSBDeviceArray_.begin(), localUSBDeviceArray_.end(),
                        [&](const ListenDeviceModelPtr& r) { return r->deviceId() == deviceId; });
}

ListenDeviceModelPtr ZVListenerViewController::PhoneRows::first(const std::string& deviceId) const {
    std::lock_guard lk(mutex_);
    auto row = firstLocked(deviceId);
    return row == localUSBDeviceArray_.end() ? nullptr : *row;
}

bool ZVListenerViewController::PhoneRows::hasLive(const std::string& deviceId) const {
    std::lock_guard lk(mutex_);
    // The whole list is searched rather than the first match, because a phone can have a vacated
    // row and a live one further down.
    return std::any_of(
        localUSBDeviceArray_.begin(), localUSBDeviceArray_.end(),
        [&](const ListenDeviceModelPtr& r) { return r->deviceId() == deviceId && r->deviceNum() > 0; });
}

bool ZVListenerViewController::PhoneRows::anyLive() const {
    std::lock_guard lk(mutex_);
    // A list of vacated rows alone gives false although count() is above 0.
    return std::any_of(localUSBDeviceArray_.begin(), localUSBDeviceArray_.end(),
                       [](const ListenDeviceModelPtr& r) { return r->deviceNum() > 0; });
}

std::vector<ListenDeviceModelPtr> ZVListenerViewController::PhoneRows::android() const {
    std::lock_guard lk(mutex_);
    std::vector<ListenDeviceModelPtr> out;
    // Walks from the end, so the row added last comes first. Vacated rows are included; callers
    // that need live phones must check the slot.
    for (auto it = localUSBDeviceArray_.rbegin(); it != localUSBDeviceArray_.rend(); ++it)
        if ((*it)->deviceType() == DeviceTypeAndroid) out.push_back(*it);
    return out;
}

std::vector<ListenDeviceModelPtr> ZVListenerViewController::PhoneRows::append(
    const std::vector<BaseDeviceModelPtr>& listed) {
    std::vector<ListenDeviceModelPtr> added;
    // The lock is held for the whole batch, so no other row can come between these and their slots
    // are consecutive.
    std::lock_guard lk(mutex_);
    for (const auto& record : listed) {
        // A null record uses up no slot: A, null, B appended to an empty list get slots 1 and 2.
        if (!record) continue;
        auto row = makeRow(*record, localUSBDeviceArray_.size());
        localUSBDeviceArray_.push_back(row);
        added.push_back(row);
    }
    return added;
}

ZVListenerViewController::PhoneRows::Placed ZVListenerViewController::PhoneRows::place(const BaseDeviceModel& record) {
    std::lock_guard lk(mutex_);
    Placed placed;
    // The first vacated row is taken whichever phone it belonged to, which keeps slot numbers low
    // and the list short.
    auto vacated = std::find_if(localUSBDeviceArray_.begin(), localUSBDeviceArray_.end(),
                                [](const ListenDeviceModelPtr& r) { return r->deviceNum() == -1; });
    placed.reused = vacated != localUSBDeviceArray_.end();
    placed.index = placed.reused ? static_cast<size_t>(vacated - localUSBDeviceArray_.begin())
                                 : localUSBDeviceArray_.size();
    // With slots 1, -1, 3 the new row gets index 1 and slot 2, and the count stays 3. With 1, 2, 3
    // it gets index 3 and slot 4, and the count becomes 4. The row is a new object, so holders of
    // the vacated one still see the old phone with slot -1.
    placed.row = makeRow(record, placed.index);
    if (placed.reused)
        localUSBDeviceArray_[placed.index] = placed.row;
    else
        localUSBDeviceArray_.push_back(placed.row);
    placed.count = localUSBDeviceArray_.size();
    return placed;
}

// The row stays in the list, because removing it would shift the index of every later row away
// from its slot and port. When the phone has no row, the result is null and the slot is not
// written.
ListenDeviceModelPtr ZVListenerViewController::PhoneRows::vacate(const std::string& deviceId, int64_t* slot) {
    std::lock_guard lk(mutex_);
    auto row = firstLocked(deviceId);
    if (row == localUSBDeviceArray_.end()) return nullptr;
    // The slot must be read before the next line overwrites it with -1, as the caller has no other
    // way to learn it.
    if (slot) *slot = (*row)->deviceNum();
    (*row)->setDeviceNum(-1);
    return *row;
}

bool ZVListenerViewController::PhoneRows::setConnectState(const std::string& deviceId, int state) {
    std::lock_guard lk(mutex_);
    auto row = firstLocked(deviceId);
    if (row == localUSBDeviceArray_.end()) return false;
    (*row)->setDeviceState(state);
    // States 0, 1, 4 and 5 mark the row stopped, 2 and 3 mark it running. Any other value is
    // stored as the state but leaves the stop flag as it was.
    switch (state) {
        case 0:
        case 1:
        case 4:
        case 5:
            (*row)->setIsStop(true);
            break;
        case 2:
        case 3:
            (*row)->setIsStop(false);
            break;
        default:
            break;
    }
    return true;
}

// Returns the row only when it was filled again. Null means either that the phone has no row or
// that its window was kept, so it does not tell the two apart.
ListenDeviceModelPtr ZVListenerViewController::PhoneRows::takeListedState(const BaseDeviceModel& record,
                                                                           bool hasWindow) {
    const std::string serial = record.deviceId();
    std::lock_guard lk(mutex_);
    // The phone's live row when it has one, else its first (vacated) row.
    auto it = std::find_if(
        localUSBDeviceArray_.cbegin(), localUSBDeviceArray_.cend(),
        [&](const ListenDeviceModelPtr& r) { return r->deviceId() == serial && r->deviceNum() > 0; });
    if (it == localUSBDeviceArray_.cend()) it = firstLocked(serial);
    if (it == localUSBDeviceArray_.cend()) return nullptr;
    const auto& r = *it;
    if (hasWindow) {
        // A phone with a live window keeps its row and window; only a row still marked not
        // ready takes the state adb reports.
        if (r->deviceState() == DeviceStateNotReady) {
            r->setDeviceState(record.deviceState());
            r->setAdbState(record.adbState());
        }
        return nullptr;
    }
    // The row is made again in place, for its index.
    fillRow(*r, record, static_cast<size_t>(it - localUSBDeviceArray_.cbegin()));
    // This is the same object as before, so its holders see the new values. A vacated row at index
    // 1 is live again with slot 2, and its master and stop flags are cleared.
    return r;
}

ListenDeviceModelPtr ZVListenerViewController::PhoneRows::checkedReady(const std::string& udid,
                                                                        const std::string& name) {
    std::lock_guard lk(mutex_);
    ListenDeviceModelPtr row;
    // There is no break, so with several live rows the last one wins, unlike in first(). Vacated
    // rows are passed over, so a late check cannot mark a phone that has gone as ready.
    for (const auto& r : localUSBDeviceArray_)
        if (r->deviceId() == udid && r->deviceNum() > 0) row = r;
    if (row) {
        row->setDeviceName(name);
        row->setDeviceState(DeviceStateReady);
    }
    return row;
}

void ZVListenerViewController::PhoneRows::setState(const ListenDeviceModelPtr& row, int state) {
    // The row is changed through its pointer and need not be in the list any more.
    if (!row) return;
    std::lock_guard lk(mutex_);
    row->setDeviceState(state);
}

bool ZVListenerViewController::PhoneRows::rename(const std::string& deviceId, const std::string& name) {
    std::lock_guard lk(mutex_);
    auto row = firstLocked(deviceId);
    if (row == localUSBDeviceArray_.end()) return false;
    (*row)->setDeviceName(name);
    return true;
}

void ZVListenerViewController::PhoneRows::markConnected(const std::string& deviceId) {
    std::lock_guard lk(mutex_);
    // Marking a phone again changes nothing. Vacating its row leaves the mark, so a phone that was
    // pulled still counts as connected once.
    connDeviceDict_.insert_or_assign(deviceId, std::string(1, '1'));
}

bool ZVListenerViewController::PhoneRows::connectedOnce(const std::string& deviceId) const {
    std::lock_guard lk(mutex_);
    // find is used because indexing the map would insert an empty mark for an unknown phone.
    auto it = connDeviceDict_.find(deviceId);
    return it != connDeviceDict_.end() && it->second == "1";
}

// ---- the list controller's operations ---------------------------------------------------------

std::vector<ListenDeviceModelPtr> ZVListenerViewController::rows() const { return rows_->all(); }

// Vacated rows count too, so the number matches the indexes that objectValueForRow accepts.
int ZVListenerViewController::rowCount() const { return static_cast<int>(rows_->count()); }

ListenDeviceModelPtr ZVListenerViewController::objectValueForRow(int row) const { return rows_->at(row); }

std::vector<ListenDeviceModelPtr> ZVListenerViewController::findAndroidDevicesArray() const {
    return rows_->android();
}

ListenDeviceModelPtr ZVListenerViewController::getModelWithDeviceId(const std::string& deviceId) const {
    return rows_->first(deviceId);
}

void ZVListenerViewController::getConnectStateWithDeviceId(const std::string& deviceId, int state) {
    // The table is reloaded only when a row was found, and after setConnectState has released the
    // lock, so the reload can read the rows.
    if (rows_->setConnectState(deviceId, state)) reloadTableOnMainQueue();
}

void ZVListenerViewController::addConnDeviceId(const std::string& deviceId) { rows_->markConnected(deviceId); }

bool ZVListenerViewController::checkDeviceIdConnect(const std::string& deviceId) const {
    return rows_->connectedOnce(deviceId);
}

}  // namespace zv
