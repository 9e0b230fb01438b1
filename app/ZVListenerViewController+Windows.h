#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/ZVListenerViewController.h"

namespace zv {

// The phone windows the phone list hosts: one ZVMainViewController per phone whose window was
// opened, from the opening until its phone's cable is pulled (stopping or closing a phone keeps
// its controller). It opens a live row's window (never a second one for a phone), drops a pulled
// phone's window and lines all windows up at one zoom step.
//
// Windows open and are lined up on the main thread; a pulled phone's controller is dropped from
// the device-event queue, its window work handed to the main queue. Its own lock guards the
// controller list, and it is never held while calling a phone window or another part.
class ZVListenerViewController::PhoneWindows {
  public:
    using ControllerPtr = std::shared_ptr<ZVMainViewController>;

    explicit PhoneWindows(ZVListenerViewController& owner) : owner_(owner) {}
    PhoneWindows(const PhoneWindows&) = delete;
    PhoneWindows& operator=(const PhoneWindows&) = delete;

    void clear();
    // The controllers in the order their windows opened.
    std::vector<ControllerPtr> all() const;
    size_t count() const;
    std::vector<ControllerPtr> withDeviceId(const std::string& deviceId) const;
    ControllerPtr firstWithDeviceId(const std::string& deviceId) const;
    bool has(const std::string& deviceId) const;

    // Opens the window of a live row that has none yet, with a fresh placement entry (main
    // thread).
    void open(const std::string& deviceId);
    // The phone's cable was pulled: its controllers leave the list, stop observing, lose the
    // master look and their windows hide (on the main queue); its placement entry goes.
    void disappear(const std::string& deviceId);
    // Every streaming window zooms out to the smallest zoom step among all windows and every
    // window places itself by its slot (main thread).
    void lineUp();

  private:
    ZVListenerViewController& owner_;
    mutable std::mutex mutex_;
    std::vector<ControllerPtr> connDeviceControllerArray_;
};

}  // namespace zv
