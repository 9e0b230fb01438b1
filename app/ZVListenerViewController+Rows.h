#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/ZVListenerViewController.h"

namespace zv {

// The rows of the phone list and its connected-once table. One row per phone in display order,
// never removed: a live row at index i has slot i + 1 and agent port 18857 + slot; a pulled
// phone's row is vacated (slot -1, kept in its place with its port) and a new phone takes the
// first vacated row, else a row at the end. A device identifier may stand in several rows (its
// live row and older vacated ones); a lookup takes the first in list order unless it says
// otherwise. The connected-once table marks the phones whose stream connected at least once.
//
// Any thread: the device-event queue, the watcher, the USB monitor, the stream clients, the
// phone windows' start queues and the main thread. Its own lock guards the rows and the table;
// nothing is called while it is held, so no other lock is ever taken under it.
class ZVListenerViewController::PhoneRows {
  public:
    PhoneRows() = default;
    PhoneRows(const PhoneRows&) = delete;
    PhoneRows& operator=(const PhoneRows&) = delete;

    // Empties the rows and the connected-once table (start-up).
    void clear();
    // A row made from a listed record for list index `index` (slot index + 1, not master, not
    // stopped, USB).
    static ListenDeviceModelPtr makeRow(const BaseDeviceModel& record, size_t index);

    // Snapshots and lookups.
    std::vector<ListenDeviceModelPtr> all() const;
    size_t count() const;
    // The row at the index, or null.
    ListenDeviceModelPtr at(int index) const;
    // The first row with the identifier, or null.
    ListenDeviceModelPtr first(const std::string& deviceId) const;
    bool hasLive(const std::string& deviceId) const;
    bool anyLive() const;
    // The Android rows, vacated ones included, from the last row to the first.
    std::vector<ListenDeviceModelPtr> android() const;

    // Appends a row for each record in order (the first listing); returns the new rows.
    std::vector<ListenDeviceModelPtr> append(const std::vector<BaseDeviceModelPtr>& listed);
    // Where `place` put a row: its index, whether it took a vacated row, and how many rows the
    // list has now.
    struct Placed {
        ListenDeviceModelPtr row;
        size_t index = 0;
        bool reused = false;
        size_t count = 0;
    };
    // Puts a new row for the record in the first vacated place, else at the end.
    Placed place(const BaseDeviceModel& record);
    // Vacates the first row with the identifier; returns it with the slot it had (null when the
    // phone has no row).
    ListenDeviceModelPtr vacate(const std::string& deviceId, int64_t* slot);

    // A phone window's connect state: 0, 1, 4 and 5 mark the first row of the phone stopped, 2
    // and 3 running, anything else leaves the mark. False when the phone has no row.
    bool setConnectState(const std::string& deviceId, int state);
    // adb reports the phone in a new state. The phone's live row, else its first vacated one:
    // with a window it keeps its row and only a not-ready row takes the state; without one the
    // row is made again for its index from the record and returned (null otherwise).
    ListenDeviceModelPtr takeListedState(const BaseDeviceModel& record, bool hasWindow);
    // A checked iOS device was added: its live row (the last one) takes its name and becomes
    // ready; null when it has none.
    ListenDeviceModelPtr checkedReady(const std::string& udid, const std::string& name);
    void setState(const ListenDeviceModelPtr& row, int state);
    // The first row with the identifier takes the name; false when there is none.
    bool rename(const std::string& deviceId, const std::string& name);

    // The connected-once table.
    void markConnected(const std::string& deviceId);
    bool connectedOnce(const std::string& deviceId) const;

  private:
    using Rows = std::vector<ListenDeviceModelPtr>;
    // The first row with the identifier, else end(); the lock is held.
    Rows::const_iterator firstLocked(const std::string& deviceId) const;

    mutable std::mutex mutex_;
    Rows localUSBDeviceArray_;
    std::map<std::string, std::string> connDeviceDict_;
};

}  // namespace zv
