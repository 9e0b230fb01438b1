#pragma once
// Touches on the phone's touch screen, written straight into its input device
// (/dev/input/eventN) as the panel itself reports them: multi-touch protocol B (slots and tracking
// ids) when the device has slots, protocol A otherwise, positions in the device's own axis ranges.
// The shell user the agent runs as may write these devices on most phones (that is how the
// phone's own sendevent works); where it may not, open() fails and the agent uses the phone's
// input tool instead.
#include <string>
#include <vector>

#include "agent/PhoneFacts.h"

struct input_event;

namespace zv::agent {

class Touchscreen {
  public:
    Touchscreen() = default;
    ~Touchscreen();
    Touchscreen(const Touchscreen&) = delete;
    Touchscreen& operator=(const Touchscreen&) = delete;

    bool open(const InputDevice& device, std::string* error);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    const InputDevice& device() const { return device_; }

    // Positions in the device's axis units. A down while a finger is down moves that finger.
    bool down(int x, int y);
    bool move(int x, int y);
    bool up();
    bool touching() const { return touching_; }

    // The records each step writes, for tests: type, code, value triples.
    struct Record {
        int type, code, value;
        bool operator==(const Record&) const = default;
    };
    static std::vector<Record> downRecords(const InputDevice& device, int trackingId, int x, int y);
    static std::vector<Record> moveRecords(const InputDevice& device, int x, int y);
    static std::vector<Record> upRecords(const InputDevice& device);

  private:
    bool write(const std::vector<Record>& records);

    InputDevice device_;
    int fd_ = -1;
    bool touching_ = false;
    int nextTrackingId_ = 1;
};

}  // namespace zv::agent
