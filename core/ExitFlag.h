#pragma once
#include <atomic>

namespace zv {
// The application's exit flag. The application delegate sets it once, on the main thread, when
// the application is about to end; background loops (agent-output copiers) read it and stop.
inline std::atomic<bool>& appExitFlag() {
    static std::atomic<bool> flag{false};
    return flag;
}
}  // namespace zv
