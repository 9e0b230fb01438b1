#include "android/AndroidDeviceWatcher.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "android/RunAdbCommend.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"

namespace zv {

namespace {

constexpr double kPassInterval = 5.0;
// While a phone waits for the adb server's return.
constexpr double kAwaitInterval = 1.0;

std::mutex g_providerMutex;
AndroidDeviceWatcher::PhoneListProvider g_provider;
std::once_flag g_started;
std::atomic<uint64_t> g_passesBegun{0}, g_passesEnded{0};

// The server's state and the awaited phones.
std::mutex g_stateMutex;
std::set<std::string> g_awaited;
std::atomic<bool> g_serverGone{false};

std::vector<BaseDeviceModelPtr> phoneListRecords() {
    AndroidDeviceWatcher::PhoneListProvider provider;
    {
        std::lock_guard lk(g_providerMutex);
        provider = g_provider;
    }
    return provider ? provider() : std::vector<BaseDeviceModelPtr>{};
}

// Sleeps until the next pass is due: soon while a phone waits for the server's return.
void sleepUntilNextPass() {
    double seconds = kPassInterval;
    {
        std::lock_guard lk(g_stateMutex);
        if (!g_awaited.empty()) seconds = kAwaitInterval;
    }
    dispatch::sleepFor(seconds);
}

}  // namespace

void AndroidDeviceWatcher::start(RunAdbCommend* runner) {
    if (!runner) return;
    std::call_once(g_started, [runner] {
        dispatch::createSerialQueue("read.checkAndroidDevice.mac")->async([runner] {
            // The phone list's start-up listing may be starting the adb server at this moment;
            // one client starts it, the other waits for it.
            runner->adbStartServer();
            for (;;) {
                // A failed listing compares nothing; a pass logs only what changed since the last.
                std::vector<BaseDeviceModelPtr> listed;
                g_passesBegun++;
                takeListing(runner->adbListDevicesTelling(&listed, RunAdbCommend::LogPolicy::Changes), listed);
                g_passesEnded++;
                sleepUntilNextPass();
            }
        });
    });
}

void AndroidDeviceWatcher::noteServer(RunAdbCommend::Listing outcome) {
    using Listing = RunAdbCommend::Listing;
    auto& center = NotificationCenter::defaultCenter();
    if (outcome == Listing::NoServer || outcome == Listing::ListedByNewServer) {
        if (!g_serverGone.exchange(true)) {
            SystemLog::log("adb: the adb server is gone; the phones it served wait for its return");
            center.post(kAdbServerGoneNotification);
        }
    }
    if (outcome == Listing::Listed || outcome == Listing::ListedByNewServer) {
        if (g_serverGone.exchange(false)) {
            SystemLog::log("adb: the adb server answers again");
            center.post(kAdbServerBackNotification);
        }
    }
}

void AndroidDeviceWatcher::takeListing(RunAdbCommend::Listing outcome,
                                       const std::vector<BaseDeviceModelPtr>& adbList) {
    using Listing = RunAdbCommend::Listing;
    if (outcome == Listing::Listed || outcome == Listing::ListedByNewServer) {
        runPass(adbList);
        // The awaited phones that the server lists ready again, each announced once.
        std::vector<std::string> back;
        {
            std::lock_guard lk(g_stateMutex);
            for (const auto& record : adbList) {
                if (!record || record->deviceState() != DeviceStateReady) continue;
                if (g_awaited.erase(record->deviceId())) back.push_back(record->deviceId());
            }
        }
        for (const auto& serial : back) NotificationCenter::defaultCenter().post(kAdbServerPhoneBackNotification, serial);
    }
}

bool AndroidDeviceWatcher::serverGone() { return g_serverGone.load(); }

void AndroidDeviceWatcher::awaitServer(const std::string& serial) {
    std::lock_guard lk(g_stateMutex);
    // Serials come from outside: the set stays small whatever happens.
    if (g_awaited.size() < 256) g_awaited.insert(serial);
}

void AndroidDeviceWatcher::stopAwaiting(const std::string& serial) {
    std::lock_guard lk(g_stateMutex);
    g_awaited.erase(serial);
}

bool AndroidDeviceWatcher::awaiting(const std::string& serial) {
    std::lock_guard lk(g_stateMutex);
    return g_awaited.count(serial) > 0;
}

void AndroidDeviceWatcher::setPhoneListProvider(PhoneListProvider provider) {
    std::lock_guard lk(g_providerMutex);
    g_provider = std::move(provider);
}

uint64_t AndroidDeviceWatcher::passesBegun() { return g_passesBegun.load(); }
uint64_t AndroidDeviceWatcher::passesEnded() { return g_passesEnded.load(); }

std::vector<std::string> AndroidDeviceWatcher::readyChanges(
    const std::vector<BaseDeviceModelPtr>& adbList, const std::vector<BaseDeviceModelPtr>& phoneList) {
    std::vector<std::string> serials;
    for (const auto& current : adbList) {
        if (!current) continue;
        const bool ready = current->deviceState() == DeviceStateReady;
        std::string id = current->deviceId();
        for (const auto& listed : phoneList) {
            if (!listed || listed->deviceState() != DeviceStateNotReady || listed->deviceId() != id) continue;
            // A phone still not ready counts when adb says something new of it (unauthorized,
            // then offline): its row tells what to do next.
            if (ready || current->adbState() != listed->adbState()) {
                serials.push_back(id);
                break;
            }
        }
    }
    return serials;
}

void AndroidDeviceWatcher::runPass(const std::vector<BaseDeviceModelPtr>& adbList) {
    for (const auto& serial : readyChanges(adbList, phoneListRecords())) {
        NotificationCenter::defaultCenter().post(kDeviceStateChangeNotification, serial);
    }
}

}  // namespace zv
