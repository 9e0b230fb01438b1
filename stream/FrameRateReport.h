#pragma once
#include <memory>
#include <string>

#include "stream/ScreensList.h"

namespace zv {

// For benchmarks only: with ZORVEL_BENCH_FRAME_COUNTS=1 in the environment, a thread prints
// once a second, per watched phone, the pictures its stream received, decoded, painted and
// dropped in that second, the screen view's paint passes, the most pictures that waited at
// once, and the mean and longest time (ms) a paint came after the oldest picture it took or
// dropped (how long the screen was behind its stream):
//   frames <device id> received R decoded D painted P dropped X passes N waiting W waited M L
// Without the variable watch() does nothing and nothing is printed.
class FrameRateReport {
  public:
    static void watch(const std::string& deviceId, const std::shared_ptr<ScreensList>& list);
};

}  // namespace zv
