/*
 * Turns the running totals of each watched list into per-second differences and prints them to
 * standard output. The first call of watch() that gets past its checks builds the registry and
 * starts the one reporting thread; later calls only add or replace an entry. Both sides hold the
 * registry's mutex while they touch the entries.
 */
#include "stream/FrameRateReport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace zv {

namespace {

struct Watched {
    // Weak, so that being watched does not keep a list alive; once the list is gone, its entry is
    // skipped.
    std::weak_ptr<ScreensList> list;
    ScreensList::Counts last;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, Watched> phones;
};

void report(Registry* r) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Stepping from the previous deadline, not from the present time, keeps the time spent
        // printing from adding up as drift.
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        std::lock_guard lk(r->mutex);
        for (auto& [id, w] : r->phones) {
            auto list = w.list.lock();
            if (!list) continue;
            const ScreensList::Counts c = list->counts();
            const ScreensList::Peaks peaks = list->takePeaks();
            const uint64_t painted = c.painted - w.last.painted;
            // Microseconds to milliseconds, averaged over this second's paints: 60000 more over 30
            // paints gives 2.00. Without a paint it is 0, which avoids the division.
            const double waitedMs = painted ? (c.waitedUs - w.last.waitedUs) / 1000.0 / painted : 0;
            std::printf(
                "frames %s received %llu decoded %llu painted %llu dropped %llu passes %llu waiting %zu "
                "waited %.2f %.2f\n",
                id.c_str(), static_cast<unsigned long long>(c.received - w.last.received),
                static_cast<unsigned long long>(c.decoded - w.last.decoded),
                static_cast<unsigned long long>(painted),
                static_cast<unsigned long long>(c.dropped - w.last.dropped),
                static_cast<unsigned long long>(c.passes - w.last.passes), peaks.waiting, waitedMs,
                peaks.waitedUs / 1000.0);
            w.last = c;
        }
        std::fflush(stdout);
    }
}

}  // namespace

void FrameRateReport::watch(const std::string& deviceId, const std::shared_ptr<ScreensList>& list) {
    const char* on = std::getenv("ZORVEL_BENCH_FRAME_COUNTS");
    if (!on || std::strcmp(on, "1") != 0 || !list) return;
    // Lives as long as the process: the reporting thread never ends.
    static Registry* registry = [] {
        auto* r = new Registry;
        std::thread(report, r).detach();
        return r;
    }();
    std::lock_guard lk(registry->mutex);
    // The present counts are the baseline, so the first line leaves out what came before watching
    // began.
    registry->phones[deviceId] = Watched{list, list->counts()};
    list->takePeaks();
}

}  // namespace zv
