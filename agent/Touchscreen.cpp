/*
 * Turns single-finger touches into batches of input events and writes them to an open event
 * device. down, move and up each have a static builder that chooses the record order from the axes
 * the device has, and write() sends the result. touching_ links the calls: it is set by a down
 * that was written in full, and without it move and up return false. One finger is handled at a
 * time, in slot 0 where slots exist.
 */
#include "agent/Touchscreen.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zv::agent {

namespace {

// A finger of ordinary size and pressure, within what the device reports.
int middling(const AbsAxis& axis) {
    // An absent axis or an empty range has no middle, so its minimum is returned.
    if (!axis.present || axis.max <= axis.min) return axis.min;
    // A quarter of the way up, plus 1 so that even a tiny range gives more than its minimum:
    // 0..255 gives 64, 0..1 gives 1. The subtraction is done in long long because the full int
    // range would overflow.
    return static_cast<int>(axis.min + (static_cast<long long>(axis.max) - axis.min) / 4 + 1);
}

// A position on a multi-touch axis to the same place on the single-touch axis beside it, which
// may have a range of its own.
int toSingle(int value, const AbsAxis& multi, const AbsAxis& single) {
    // Guards the division below against a zero span.
    if (multi.span() <= 0 || single.span() <= 0) return single.min;
    // Multiplies before dividing to keep precision, in long long so the product fits. With both
    // minimums 0 and spans of 1000 and 4000, 250 becomes 1000.
    const long long v = single.min + (static_cast<long long>(value) - multi.min) * single.span() / multi.span();
    return static_cast<int>(std::clamp<long long>(v, single.min, single.max));
}

bool hasSingleAxes(const InputDevice& d) {
    return d.singleX.present && d.singleY.present && d.singleX.span() > 0 && d.singleY.span() > 0;
}

void addSingle(std::vector<Touchscreen::Record>* r, const InputDevice& d, int x, int y) {
    if (!hasSingleAxes(d)) return;
    r->push_back({EV_ABS, ABS_X, toSingle(x, d.x, d.singleX)});
    r->push_back({EV_ABS, ABS_Y, toSingle(y, d.y, d.singleY)});
}

}  // namespace

Touchscreen::~Touchscreen() { close(); }

bool Touchscreen::open(const InputDevice& device, std::string* error) {
    // Lifts a finger still down on the previous device before that descriptor is lost.
    close();
    // Non-blocking only for the open, so that a device nobody reads cannot hold the agent.
    int fd = ::open(device.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = device.path + ": " + strerror(errno);
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    // From here on writes wait for the device; write() would treat EAGAIN as a failure.
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = fd;
    device_ = device;
    touching_ = false;
    return true;
}

void Touchscreen::close() {
    if (fd_ < 0) return;
    // Must come before the descriptor is closed, since up() still writes to it.
    if (touching_) up();
    ::close(fd_);
    fd_ = -1;
}

std::vector<Touchscreen::Record> Touchscreen::downRecords(const InputDevice& d, int trackingId, int x, int y) {
    std::vector<Record> r;
    if (d.slot.present) r.push_back({EV_ABS, ABS_MT_SLOT, 0});
    if (d.slot.present || d.trackingId.present) r.push_back({EV_ABS, ABS_MT_TRACKING_ID, trackingId});
    r.push_back({EV_ABS, ABS_MT_POSITION_X, x});
    r.push_back({EV_ABS, ABS_MT_POSITION_Y, y});
    if (d.touchMajor.present) r.push_back({EV_ABS, ABS_MT_TOUCH_MAJOR, middling(d.touchMajor)});
    if (d.pressure.present) r.push_back({EV_ABS, ABS_MT_PRESSURE, middling(d.pressure)});
    // Without slots, this record ends one contact's data, so it follows all of that contact's
    // axes.
    if (!d.slot.present) r.push_back({EV_SYN, SYN_MT_REPORT, 0});
    if (d.btnTouch) r.push_back({EV_KEY, BTN_TOUCH, 1});
    addSingle(&r, d, x, y);
    r.push_back({EV_SYN, SYN_REPORT, 0});
    return r;
}

std::vector<Touchscreen::Record> Touchscreen::moveRecords(const InputDevice& d, int x, int y) {
    std::vector<Record> r;
    if (d.slot.present) r.push_back({EV_ABS, ABS_MT_SLOT, 0});
    r.push_back({EV_ABS, ABS_MT_POSITION_X, x});
    r.push_back({EV_ABS, ABS_MT_POSITION_Y, y});
    if (!d.slot.present) {
        // Protocol A repeats every contact in every report.
        if (d.touchMajor.present) r.push_back({EV_ABS, ABS_MT_TOUCH_MAJOR, middling(d.touchMajor)});
        if (d.pressure.present) r.push_back({EV_ABS, ABS_MT_PRESSURE, middling(d.pressure)});
        r.push_back({EV_SYN, SYN_MT_REPORT, 0});
    }
    addSingle(&r, d, x, y);
    r.push_back({EV_SYN, SYN_REPORT, 0});
    return r;
}

std::vector<Touchscreen::Record> Touchscreen::upRecords(const InputDevice& d) {
    std::vector<Record> r;
    if (d.slot.present) {
        r.push_back({EV_ABS, ABS_MT_SLOT, 0});
        // Tracking id -1 releases the contact in the selected slot.
        r.push_back({EV_ABS, ABS_MT_TRACKING_ID, -1});
    } else {
        r.push_back({EV_SYN, SYN_MT_REPORT, 0});  // a report with no contact: every finger is up
    }
    if (d.btnTouch) r.push_back({EV_KEY, BTN_TOUCH, 0});
    r.push_back({EV_SYN, SYN_REPORT, 0});
    return r;
}

bool Touchscreen::write(const std::vector<Record>& records) {
    if (fd_ < 0) return false;
    std::vector<input_event> events(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        // Clears the timestamp too, which is not filled in here.
        std::memset(&events[i], 0, sizeof(input_event));
        events[i].type = static_cast<__u16>(records[i].type);
        events[i].code = static_cast<__u16>(records[i].code);
        events[i].value = records[i].value;
    }
    // One write for the whole report, so that a reader never sees half of it.
    const char* p = reinterpret_cast<const char*>(events.data());
    size_t left = events.size() * sizeof(input_event);
    // Continues after a short write from where it stopped; false can therefore mean that part of
    // the report went out.
    while (left > 0) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool Touchscreen::down(int x, int y) {
    if (touching_) return move(x, y);
    touching_ = write(downRecords(device_, nextTrackingId_, x, y));
    // Runs through 1..65535 and back to 1 (65535 % 65535 + 1), so it never yields the -1 that
    // means release. It advances even when the write failed.
    nextTrackingId_ = nextTrackingId_ % 65535 + 1;
    return touching_;
}

bool Touchscreen::move(int x, int y) {
    if (!touching_) return false;
    return write(moveRecords(device_, x, y));
}

bool Touchscreen::up() {
    if (!touching_) return false;
    // Cleared before writing, so the finger counts as up even if the write fails, and a second
    // up() returns false.
    touching_ = false;
    return write(upRecords(device_));
}

}  // namespace zv::agent
