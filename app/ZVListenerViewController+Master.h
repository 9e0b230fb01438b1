#pragma once
#include <mutex>

#include "app/ZVListenerViewController.h"

namespace zv {

// The master choice of the phone list: whether a master phone is chosen (`controlState` 1) and
// whose row it is, the row of the last master-button press and of the last start/stop press,
// and the rows' master flags. The master's window repeats its input on the other phones; the
// list tells the windows through ZVMainViewController::setMainControl, outside this part.
//
// Master mode ends by a second press on the master's row, by stopping the master from the list,
// by closing or stopping its window, or by pulling its cable. Any thread; its own lock guards
// the state and every change of a row's master flag, and nothing is called while it is held.
class ZVListenerViewController::MasterChoice {
  public:
    struct State {
        int controlState = 0;
        int controlIndex = 0;
    };

    MasterChoice() = default;
    MasterChoice(const MasterChoice&) = delete;
    MasterChoice& operator=(const MasterChoice&) = delete;

    // No master (start-up).
    void reset();
    State state() const;
    int controlState() const;

    // The master button of row `index` was pressed (`row` null when there is no such row): with
    // no master the row becomes it, else master mode ends. Returns the row's new master flag.
    bool masterPressed(int index, const ListenDeviceModelPtr& row);
    // The start/stop button of row `index` was pressed: stopping the master's row ends master
    // mode.
    void stopPressed(int index, const ListenDeviceModelPtr& row);
    // The row's phone went away (window closed or stopped, cable pulled): when it is the master,
    // master mode ends.
    void endIfMaster(const ListenDeviceModelPtr& row);

  private:
    mutable std::mutex mutex_;
    int controlState_ = 0;
    int controlIndex_ = 0;
    int stopIndex_ = 0;
};

}  // namespace zv
