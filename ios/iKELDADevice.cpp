/*
 * Runs the conversations with one iOS device: usability check, properties, screenshots, home
 * screen and power. A typical task runs on the global queue, where it takes the lock of the
 * service client it needs, connects, works and disconnects, then hands its result to the main
 * queue. Three kinds of lock are involved: lock_ guards the creation of the clients, each client's
 * own lock guards a whole sequence, and waitMutex_ guards the current screenshot loop, the
 * vanished mark and the outcome of power operations. markVanished ends waits that the missing
 * device could no longer end.
 */
#include "ios/iKELDADevice.h"

#include <libimobiledevice/lockdown.h>
#include <libimobiledevice/property_list_service.h>
#include <plist/plist.h>

#include "core/NSColorHex.h"
#include "ios/NSError+libmobiledeviceError.h"
#include "ios/PlistNesting.h"
#include "ios/ZVInstproxyClient.h"
#include "ios/diagnostiscClient.h"
#include "ios/iKELDALockdowndClient.h"
#include "ios/iKELDAScreenshotrClient.h"
#include "ios/iKELDASpringboardClient.h"
#include "platform/Dispatch.h"
#include "platform/SystemLog.h"

namespace zv {

std::shared_ptr<iKELDADevice> iKELDADevice::initWithUDID(const std::string& udid) {
    // The device has to be owned by a shared_ptr: the methods that queue work call
    // shared_from_this, which throws for an object without such an owner.
    return std::shared_ptr<iKELDADevice>(new iKELDADevice(udid));
}

iKELDADevice::iKELDADevice(std::string udid) : udid_(std::move(udid)) {}

iKELDADevice::~iKELDADevice() = default;

std::string iKELDADevice::description() const {
    auto orNull = [](const std::string& s) { return s.empty() ? std::string("(null)") : s; };
    return "LDADevice: " + orNull(name()) + " - " + orNull(productType()) + " - " + orNull(udid_);
}

std::vector<std::string> iKELDADevice::installAppPath() const {
    // The answer is a copy made under the lock, because a running batch removes paths from the
    // list on other threads.
    std::lock_guard lk(lock_);
    return installAppPath_;
}

// Each client is made once, under the device's lock, and kept for the device's life.
template <typename T>
static std::shared_ptr<T> madeOnce(std::mutex& lock, std::shared_ptr<T>& slot, iKELDADevice* device) {
    std::lock_guard lk(lock);
    if (!slot) slot = std::make_shared<T>(device);
    return slot;
}

std::shared_ptr<iKELDALockdowndClient> iKELDADevice::lockdownClient() {
    return madeOnce(lock_, lockdownClient_, this);
}
std::shared_ptr<iKELDASpringboardClient> iKELDADevice::springboardClient() {
    return madeOnce(lock_, springboardClient_, this);
}
std::shared_ptr<iKELDAScreenshotrClient> iKELDADevice::screenshotrClient() {
    return madeOnce(lock_, screenshotrClient_, this);
}
std::shared_ptr<diagnostiscClient> iKELDADevice::diagnostiscClient() {
    return madeOnce(lock_, diagnostiscClient_, this);
}
std::shared_ptr<ZVInstproxyClient> iKELDADevice::instproxyClient() {
    // This does not go through madeOnce because the delegate has to be set under the same lock,
    // before another thread can get the client and start an installation whose reports would have
    // no receiver. shared_from_this rules out a call from the constructor or destructor.
    std::lock_guard lk(lock_);
    if (!instproxyClient_) {
        instproxyClient_ = std::make_shared<ZVInstproxyClient>(this);
        instproxyClient_->setDelegate(shared_from_this());
    }
    return instproxyClient_;
}

// --- Usability and properties ---

namespace {

bool isOnTheDeviceList(const std::string& udid) {
    idevice_t device = nullptr;
    // Creating a handle looks the UDID up among the devices usbmuxd knows; no service on the
    // device is asked.
    if (idevice_new(&device, udid.c_str()) != IDEVICE_E_SUCCESS) return false;
    idevice_free(device);
    return true;
}

// Asks the device's lockdown service its type, as the library's handshake begins, and waits for
// the answer at most `seconds`: a device that answers nothing would hold the handshake half a
// minute for each of its steps.
bool lockdownAnswers(const std::string& udid, double seconds) {
    idevice_t device = nullptr;
    if (idevice_new(&device, udid.c_str()) != IDEVICE_E_SUCCESS) return false;
    // The port is given directly (0xf27e is 62078), since lockdown is the service that hands out
    // the ports of the others. The descriptor lives on the stack and is not freed.
    lockdownd_service_descriptor lockdownPort{0xf27e, 0, nullptr};
    property_list_service_client_t client = nullptr;
    bool answered = false;
    if (property_list_service_client_new(device, &lockdownPort, &client) == PROPERTY_LIST_SERVICE_E_SUCCESS) {
        plist_t request = plist_new_dict();
        // The dictionary takes over the string nodes, so freeing the request later frees them too.
        plist_dict_set_item(request, "Label", plist_new_string("iMobileDevice"));
        plist_dict_set_item(request, "Request", plist_new_string("QueryType"));
        if (property_list_service_send_xml_plist(client, request) == PROPERTY_LIST_SERVICE_E_SUCCESS) {
            plist_t answer = nullptr;
            // The timeout is in milliseconds, so 2.5 seconds would become 2500. What the answer
            // says is not examined: a property list that arrives in time is proof enough that the
            // service is alive.
            answered = property_list_service_receive_plist_with_timeout(
                           client, &answer, static_cast<unsigned int>(seconds * 1000)) ==
                           PROPERTY_LIST_SERVICE_E_SUCCESS &&
                       answer;
            if (answer) plist_free(answer);
        }
        plist_free(request);
        property_list_service_client_free(client);
    }
    idevice_free(device);
    return answered;
}

}  // namespace

void iKELDADevice::checkConnectAble(BoolCompletion completion) {
    auto self = shared_from_this();
    // Holding self keeps the device alive until the check is over, even if its other owners let go
    // meanwhile.
    dispatch::globalQueue()->async([self, completion] {
        bool able = self->checkConnectAbleSync();
        // A device pulled out during the check breaks it before its removal may have been heard:
        // usbmuxd drops a device from its list before its connections break, so a failed check
        // asks the list again, and a device no longer on it is gone rather than unusable.
        if (!able && !isOnTheDeviceList(self->UDID())) self->markVanished();
        // Queued after markVanished, so the completion already finds a device that is gone marked
        // as such.
        if (completion) dispatch::mainQueue()->async([completion, able] { completion(able); });
    });
}

// Probes with a short timeout first and tries the full handshake only with a service that answers.
// Besides the result it sets awaitsTrust_, which tells a device waiting for its user from one that
// fails for another reason.
bool iKELDADevice::checkConnectAbleSync() {
    if (!lockdownAnswers(udid_, kLockdownAnswerSeconds)) {
        awaitsTrust_ = false;
        // exchange returns the previous value, so a silence is logged once however often the check
        // repeats. The flag is cleared as soon as the service answers, and a later silence is
        // logged again.
        if (!lockdownSilent_.exchange(true))
            SystemLog::log("the lockdown service of " + udid_ + " did not answer within " +
                           std::to_string(static_cast<int>(kLockdownAnswerSeconds)) + " s");
        return false;
    }
    lockdownSilent_ = false;
    auto client = lockdownClient();
    std::lock_guard lk(client->lock());
    std::optional<iKELDAError> error;
    client->connect(&error);
    // Released on both roads: a device that keeps refusing is asked again every few seconds.
    client->disconnect(nullptr);
    awaitsTrust_ = error && isTrustError(*error);
    // The error decides, not the bool of connect, which is also false when the client was already
    // connected.
    return !error;
}

bool iKELDADevice::isTrustError(const iKELDAError& error) {
    // The domain is compared first, because the same number can mean something else in another
    // domain.
    if (error.domain() != kiKELDADeviceErrorDomain) return false;
    switch (error.code()) {
        // In these cases pairing is blocked by the lock screen, refused, still unanswered, or its
        // record is missing or invalid. Other codes count as ordinary connection failures.
        case LOCKDOWN_E_PASSWORD_PROTECTED:
        case LOCKDOWN_E_USER_DENIED_PAIRING:
        case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
        case LOCKDOWN_E_MISSING_HOST_ID:
        case LOCKDOWN_E_INVALID_HOST_ID:
        case LOCKDOWN_E_MISSING_PAIR_RECORD:
        case LOCKDOWN_E_INVALID_PAIR_RECORD:
            return true;
        default:
            return false;
    }
}

void iKELDADevice::loadBasicDevicePropertiesWithCompletion(Completion completion) {
    auto self = shared_from_this();
    dispatch::globalQueue()->async([self, completion] {
        self->readBasicProperties();
        if (completion) dispatch::mainQueue()->async(completion);
    });
}

// Reads all properties over one connection while holding the client's lock. If connecting fails,
// the values read earlier stay as they are and only the problem text is brought up to date.
void iKELDADevice::readBasicProperties() {
    auto client = lockdownClient();
    std::lock_guard lk(client->lock());
    std::optional<iKELDAError> error;
    client->connect(&error);
    // Used on both the failing and the successful road. An empty key writes an empty text, so a
    // problem noted by an earlier read disappears once nothing is refused.
    auto noteRefusal = [&] {
        const std::string refused = client->refusedKey();
        propertyProblem_.set(refused.empty() ? std::string()
                                             : udid_ + " sent its " + refused + " nested more than " +
                                                   std::to_string(PlistNesting::kMostLevels) +
                                                   " levels deep, which is not read; the device is not mirrored");
    };
    if (error) {
        SystemLog::log("IKELDADevice.loadBasicDevicePropertiesWithCompletion error " + error->description());
        noteRefusal();
        client->disconnect(nullptr);
        return;
    }
    name_.set(iKELDAValueText(client->getPropertyForKey("DeviceName")));
    productType_.set(iKELDAValueText(client->getPropertyForKey("ProductType")));
    deviceColor_.set(NSColorHex::colorFromHexadecimalValue(
        iKELDAValueText(client->getPropertyForKey("DeviceEnclosureColor"))));
    // The screen's measures are asked for in the iTunes domain, unlike the three values above,
    // which are read without naming one.
    screenHeight_ = iKELDAValueFloat(client->getPropertyForKey("ScreenHeight", kiTunesDomain));
    screenWidth_ = iKELDAValueFloat(client->getPropertyForKey("ScreenWidth", kiTunesDomain));
    screenScaleFactor_ = iKELDAValueFloat(client->getPropertyForKey("ScreenScaleFactor", kiTunesDomain));
    noteRefusal();
    client->disconnect(nullptr);
}

// --- Screenshots ---

void iKELDAScreenshotLoop::stop() {
    // The flag changes under the mutex, so a waiter cannot test it, miss the notification and then
    // sleep on.
    std::lock_guard lk(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

bool iKELDAScreenshotLoop::isStopped() const {
    std::lock_guard lk(mutex_);
    return stopped_;
}

void iKELDAScreenshotLoop::pictureHandled() {
    std::lock_guard lk(mutex_);
    handled_ = true;
    changed_.notify_all();
}

void iKELDAScreenshotLoop::delivered() {
    std::lock_guard lk(mutex_);
    // Has to come before the picture is handed over. Cleared afterwards, it could erase a
    // pictureHandled that had already come, and the loop would wait for it in vain.
    handled_ = false;
}

bool iKELDAScreenshotLoop::waitUntilHandled() {
    std::unique_lock lk(mutex_);
    // Stopping wins: if the picture was handled and the loop stopped as well, the answer is false.
    changed_.wait(lk, [&] { return handled_ || stopped_; });
    return !stopped_;
}

bool iKELDAScreenshotLoop::pause(double seconds) {
    std::unique_lock lk(mutex_);
    // A pictureHandled also wakes this wait, but the predicate looks at stopped_ alone, so the
    // pause runs its full time unless the loop is stopped.
    changed_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return stopped_; });
    return !stopped_;
}

iKELDAScreenshotLoopPtr iKELDADevice::getScreenshotWithCompletion(ScreenshotCompletion completion,
                                                                  ScreenshotLoopEndCompletion ended,
                                                                  bool paced) {
    // Starts a loop that sends pictures to the main queue until it is stopped or a capture fails,
    // and returns it at once so that the caller can stop it. A paced loop takes the next picture
    // only after pictureHandled was called for the last one, so its user has to call that for
    // every picture.
    auto loop = std::make_shared<iKELDAScreenshotLoop>();
    {
        std::lock_guard lk(waitMutex_);
        // The old loop is stopped here, since it holds the client's lock that the new one needs.
        // Sharing waitMutex_ with markVanished closes a gap: either markVanished finds the new
        // loop in currentLoop_, or vanished_ is already seen here.
        if (currentLoop_) currentLoop_->stop();
        currentLoop_ = loop;
        if (vanished_) loop->stop();
    }
    auto finish = [ended](ScreenshotLoopEnd end) {
        if (ended) dispatch::mainQueue()->async([ended, end] { ended(end); });
    };
    auto self = shared_from_this();
    dispatch::globalQueue()->async([self, completion, finish, loop, paced] {
        auto client = self->screenshotrClient();
        // The loop holds the client for its whole life: a second loop waits for this one.
        std::lock_guard lk(client->lock());
        // The wait for the lock can be long, and this loop may have been replaced meanwhile; it
        // then ends without touching the device.
        if (loop->isStopped()) return finish({});
        std::optional<iKELDAError> error;
        client->connect(&error);
        if (error) {
            SystemLog::log("iKELDADevice.getScreenshotWithCompletion error " + error->description());
            // The mount problem is read before disconnecting. The false passed to finish marks an
            // end before any capture, where the end after a failed capture passes true.
            std::string problem = client->mountProblem();
            client->disconnect(nullptr);
            return finish({error, false, problem});
        }
        std::optional<iKELDAError> captureError;
        for (;;) {
            if (loop->isStopped()) {
                client->disconnect(nullptr);
                return finish({});
            }
            captureError.reset();
            QByteArray data = client->getScreenshot(&captureError);
            if (captureError) {
                SystemLog::log("iKELDADevice.getScreenshotWithCompletion image " +
                               std::string(data.isEmpty() ? "(null)" : "<data>") + " error " +
                               captureError->description());
                // A failed capture ends the loop, so the connection is closed here. delivered is
                // skipped because no further wait follows.
                client->disconnect(nullptr);
            } else if (paced) {
                loop->delivered();
            }
            // The completion gets a failed capture too, with its error, and is queued ahead of the
            // call to ended.
            if (completion)
                dispatch::mainQueue()->async(
                    [completion, data, captureError] { completion(data, captureError); });
            if (captureError) break;
            // A false answer means the loop was stopped; continue leads to the test at the top,
            // which disconnects and finishes.
            if (paced && !loop->waitUntilHandled()) continue;
            // The pause limits the loop to at most ten pictures a second, and stop cuts it short.
            loop->pause(0.1);
        }
        SystemLog::log("iKELDADevice.getScreenshotWithCompletion error " + describe(captureError));
        finish({captureError, true, {}});
    });
    return loop;
}

// --- Home screen ---

QImage iKELDADevice::getAppIconByBundleId(const std::string& bundleId) {
    // Opens and closes a connection for this single icon, and answers a null image when connecting
    // fails. For many icons readAppIcons keeps one connection open.
    auto client = springboardClient();
    std::lock_guard lk(client->lock());
    std::optional<iKELDAError> error;
    client->connect(&error);
    if (error) {
        client->disconnect(nullptr);
        return QImage();
    }
    QImage image = client->getIconImageForBundleId(bundleId, nullptr);
    client->disconnect(nullptr);
    return image;
}

// Calls `use` exactly once, even when connecting failed; the reader then gives null images. The
// reader refers to local variables and relies on the open connection, so it must not be kept or
// called after `use` returns. The client's lock is held all that time, and other springboard
// requests wait.
void iKELDADevice::readAppIcons(int maxSide, const std::function<void(const IconReader& iconOf)>& use) {
    auto client = springboardClient();
    std::lock_guard lk(client->lock());
    std::optional<iKELDAError> error;
    client->connect(&error);
    if (error) SystemLog::log("iKELDADevice.readAppIcons error " + error->description());
    const bool open = !error;
    use([&](const std::string& bundleId) {
        if (!open) return QImage();
        QImage icon = client->getIconImageForBundleId(bundleId, nullptr);
        // Icons are only made smaller, with their proportions kept. With a maxSide of 96, 120x120
        // becomes 96x96 and 120x60 becomes 96x48, while 60x60 stays as it is.
        if (!icon.isNull() && (icon.width() > maxSide || icon.height() > maxSide))
            icon = icon.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return icon;
    });
    client->disconnect(nullptr);
}

void iKELDADevice::getIconStateWithCompletion(IconStateCompletion completion) {
    auto self = shared_from_this();
    dispatch::globalQueue()->async([self, completion] {
        auto client = self->springboardClient();
        // Stays without a value when connecting fails, which the completion can tell from a layout
        // that is merely empty.
        std::optional<QVariantList> list;
        std::optional<iKELDAError> error;
        {
            std::lock_guard lk(client->lock());
            client->connect(&error);
            if (error) {
                SystemLog::log("iKELDADevice.getIconStateWithCompletion error " + error->description());
                client->disconnect(nullptr);
            } else {
                list = client->getIconState(&error);
                if (error)
                    SystemLog::log("iKELDADevice.getIconStateWithCompletion array " +
                                   std::string(list ? "<array>" : "(null)") + " error " +
                                   error->description());
                client->disconnect(&error);
                if (error)
                    SystemLog::log("iKELDADevice.getIconStateWithCompletion error " + error->description());
            }
        }
        if (completion) dispatch::mainQueue()->async([completion, list, error] { completion(list, error); });
    });
}

// --- Power ---

bool iKELDADevice::deviceOperation(int32_t operation) {
    struct Outcome {
        bool done = false;
        bool result = false;
    };
    // Shared with the worker because the wait below can give up first; the worker then still has a
    // valid place to write its result. Each call has its own outcome, so a notify_all meant for
    // another call does not end this wait.
    auto outcome = std::make_shared<Outcome>();
    auto self = shared_from_this();
    dispatch::globalQueue()->async([self, operation, outcome] {
        auto client = self->diagnostiscClient();
        bool result = false;
        {
            std::lock_guard lk(client->lock());
            std::optional<iKELDAError> error;
            // The error is not looked at here: without a relay session the client's
            // deviceOperation answers false.
            client->connect(&error);
            result = client->deviceOperation(operation);
        }
        std::lock_guard lk(self->waitMutex_);
        outcome->done = true;
        outcome->result = result;
        self->waitCv_.notify_all();
    });
    std::unique_lock lk(waitMutex_);
    // Blocks the calling thread until the worker reports, the device vanishes or the time runs
    // out. Giving up does not cancel the request, which may still reach the device.
    bool ended = waitCv_.wait_for(lk, std::chrono::duration<double>(kOperationWaitSeconds),
                                  [&] { return outcome->done || vanished_; });
    // A finished operation is tested first, so its result counts even if the device has vanished
    // by now.
    if (outcome->done) return outcome->result;
    SystemLog::log("iKELDADevice.deviceOperation " + std::to_string(operation) + ": " +
                   (ended ? "the device is gone" : "no answer from the device") + " " + udid_);
    return false;
}

// Ends the current screenshot loop and wakes a waiting deviceOperation. Nothing here clears the
// mark, so a later loop is stopped as soon as it is made and a later deviceOperation does not wait
// for its worker.
void iKELDADevice::markVanished() {
    std::lock_guard lk(waitMutex_);
    vanished_ = true;
    if (currentLoop_) currentLoop_->stop();
    waitCv_.notify_all();
}

}  // namespace zv
