#include "android/AndroidDeviceWatcher.h"

#include <atomic>
#include <mutex>

#include "android/RunAdbCommend.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"

namespace zv {

namespace {

constexpr double kPassInterval = 5.0;

std::mutex g_providerMutex;
AndroidDeviceWatcher::PhoneListProvider g_provider;
std::once_flag g_started;
std::atomic<uint64_t> g_passesBegun{0}, g_passesEnded{0};

std::vector<BaseDeviceModelPtr> phoneListRecords() {
    AndroidDeviceWatcher::PhoneListProvider provider;
    {
        std::lock_guard lk(g_providerMutex);
        provider = g_provider;
    }
    return provider ? provider() : std::vector<BaseDeviceModelPtr>{};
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
                if (runner->adbListDevices(&listed, RunAdbCommend::LogPolicy::Changes)) runPass(listed);
                g_passesEnded++;
                dispatch::sleepFor(kPassInterval);
            }
        });
    });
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
