#pragma once
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QVariant>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Records.h"
#include "ios/ZVInstproxyClientDelegate.h"
#include "ios/iKELDAError.h"

namespace zv {

class iKELDALockdowndClient;
class iKELDASpringboardClient;
class iKELDAScreenshotrClient;
class diagnostiscClient;
class ZVInstproxyClient;
class iKELDADeviceInstProxyDelegate;

// One screenshot loop of a device, as its consumer holds it: the consumer can end it, and a
// paced loop captures the next picture only once the consumer has handled the last one.
class iKELDAScreenshotLoop {
  public:
    // Ends the loop before its next capture; its connection is closed then (any thread).
    void stop();
    bool isStopped() const;
    // The picture delivered last has been handled: a paced loop may capture the next.
    void pictureHandled();

  private:
    friend class iKELDADevice;
    // Waits until the last picture was handled or the loop stopped; whether to go on.
    bool waitUntilHandled();
    // Sleeps up to `seconds`, less when the loop is stopped; whether to go on.
    bool pause(double seconds);
    void delivered();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    bool handled_ = true;
};
using iKELDAScreenshotLoopPtr = std::shared_ptr<iKELDAScreenshotLoop>;

// One attached iOS device, known by its UDID. Made by the device manager for a newly seen UDID
// and shared by whoever refers to it (the manager's list, a phone window, the app list window).
// It owns one client per device service, each made on first use; reading operations run on a
// global queue and report on the main queue, installation, uninstallation and power requests
// run on the calling thread. When the manager sees the device go, it marks the object vanished;
// a power request that the main thread waits for ends then.
class iKELDADevice : public ZVInstproxyClientDelegate, public std::enable_shared_from_this<iKELDADevice> {
  public:
    using BoolCompletion = std::function<void(bool able)>;
    using Completion = std::function<void()>;
    // Picture bytes as the device's screenshot service sends them (PNG or TIFF), or empty with
    // the error of a failed capture.
    using ScreenshotCompletion =
        std::function<void(const QByteArray& data, const std::optional<iKELDAError>& error)>;
    using IconStateCompletion = std::function<void(const std::optional<QVariantList>& iconState,
                                                   const std::optional<iKELDAError>& error)>;
    // How a screenshot loop ended: the error of its connection (connected false) or of its failed
    // capture; none when it was stopped or the device went. mountProblem: the device's reason
    // when the disk image it was given did not mount ("DeviceLocked", ...).
    struct ScreenshotLoopEnd {
        std::optional<iKELDAError> error;
        bool connected = false;
        std::string mountProblem;
    };
    using ScreenshotLoopEndCompletion = std::function<void(const ScreenshotLoopEnd& end)>;

    enum Operation : int32_t { OperationSleep = 0, OperationShutdown = 1, OperationRestart = 2 };
    static constexpr const char* kiTunesDomain = "com.apple.mobile.iTunes";
    // Longest time a power request keeps its caller waiting for a device that stops answering.
    static constexpr double kOperationWaitSeconds = 15.0;

    static std::shared_ptr<iKELDADevice> initWithUDID(const std::string& udid);
    ~iKELDADevice() override;
    iKELDADevice(const iKELDADevice&) = delete;
    iKELDADevice& operator=(const iKELDADevice&) = delete;

    const std::string& UDID() const { return udid_; }
    std::string name() const { return name_.get(); }
    std::string productType() const { return productType_.get(); }
    std::string productVersion() const { return productVersion_.get(); }
    void setProductVersion(const std::string& v) { productVersion_.set(v); }
    QColor deviceColor() const { return deviceColor_.get(); }
    double screenHeight() const { return screenHeight_; }
    double screenWidth() const { return screenWidth_; }
    double screenScaleFactor() const { return screenScaleFactor_; }
    bool able() const { return able_; }
    void setAble(bool v) { able_ = v; }
    // Whether the last usability check failed because the device does not (yet) trust this
    // computer (the trust dialog is open, was declined, or the pairing is gone), rather than
    // because it did not answer or answered nonsense.
    bool awaitsTrust() const { return awaitsTrust_; }
    // The lockdown errors of a device that does not trust this computer.
    static bool isTrustError(const iKELDAError& error);
    std::string lastOperateBundleId() const { return lastOperateBundleId_.get(); }
    float installAppNum() const { return installAppNum_; }
    std::vector<std::string> installAppPath() const;
    std::shared_ptr<iKELDADeviceInstProxyDelegate> instproxyDelegate() const {
        return instproxyDelegate_.get();
    }
    void setInstproxyDelegate(std::shared_ptr<iKELDADeviceInstProxyDelegate> d) {
        instproxyDelegate_.set(std::move(d));
    }

    // "LDADevice: name - productType - UDID".
    std::string description() const;

    // The service clients, each made on first use, exactly once.
    std::shared_ptr<iKELDALockdowndClient> lockdownClient();
    std::shared_ptr<iKELDASpringboardClient> springboardClient();
    std::shared_ptr<iKELDAScreenshotrClient> screenshotrClient();
    std::shared_ptr<zv::diagnostiscClient> diagnostiscClient();
    std::shared_ptr<ZVInstproxyClient> instproxyClient();

    // Whether a lockdown session can be opened: on a global queue, result on the main queue.
    // A device whose lockdown does not answer at all within kLockdownAnswerSeconds is not
    // asked further (the library would wait half a minute for each step of its handshake).
    void checkConnectAble(BoolCompletion completion);
    bool checkConnectAbleSync();
    static constexpr double kLockdownAnswerSeconds = 5.0;
    // Whether the last usability check found a lockdown that did not answer.
    bool lockdownSilent() const { return lockdownSilent_; }
    // Reads name, model, colour and screen size; the completion (main queue) reads the fields.
    void loadBasicDevicePropertiesWithCompletion(Completion completion);
    // Why the last property load could not use what the device sent (a value nested too deeply
    // to be read); empty when nothing was wrong. Such a device is not to be trusted further.
    std::string propertyProblem() const { return propertyProblem_.get(); }
    // Mounts the developer disk image, then captures until the first failed capture, 0.1 s apart;
    // one completion call per capture on the main queue, the failed one included. No call at all
    // when the screenshot service cannot be opened. `ended` (main queue) says how the loop ended,
    // whatever the reason. A paced loop waits after each delivery until the consumer calls
    // pictureHandled() on the returned loop. A device runs one loop at a time: a new loop ends
    // the one before, and every loop ends when the device goes.
    iKELDAScreenshotLoopPtr getScreenshotWithCompletion(ScreenshotCompletion completion,
                                                        ScreenshotLoopEndCompletion ended = {},
                                                        bool paced = false);
    // The app's home-screen icon, on the calling thread; null when there is none.
    QImage getAppIconByBundleId(const std::string& bundleId);
    // Reads many apps' icons over one home-screen connection, on the calling thread: `use` gets
    // a function that answers the icon of a bundle identifier (null when there is none), scaled
    // down to at most maxSide pixels a side; the connection closes when `use` returns.
    using IconReader = std::function<QImage(const std::string& bundleId)>;
    void readAppIcons(int maxSide, const std::function<void(const IconReader& iconOf)>& use);
    // The home-screen layout (format "2": pages of items) on a global queue; result on the main queue.
    void getIconStateWithCompletion(IconStateCompletion completion);
    // Sleep (0), shut down (1) or restart (2) through the diagnostics relay. The request runs on
    // a global queue; the caller waits until it is answered, the device vanishes or
    // kOperationWaitSeconds pass (false for the last two).
    bool deviceOperation(int32_t operation);

    // Installs the packages one after another: the first on the calling thread, each further one
    // on a global queue once the one before is installed or failed; progress goes to
    // instproxyDelegate. Each package installs or fails on its own: a failed one is reported
    // with its reason (instproxyPackageFailed) and the batch goes on; the batch ends in status 4
    // only when its last package failed. What a request leaves in the device's staging is removed
    // once its outcome is known.
    void installApps(const std::vector<std::string>& paths);
    bool exeInstallApp();
    bool uninstallAppsFromeDevice(const std::string& bundleId);

    // Statuses and progress of the installation client, on the device library's thread.
    void instproxyStatusDidChanged(uint64_t status) override;
    void instproxyProgressChanging(int32_t percent, uint64_t command) override;

    // Batch progress after a package is installed: (count − unsent) ÷ count × 100 in 32-bit
    // floating point, cut toward zero.
    static int32_t batchProgress(float installAppNum, size_t unsent);

    // Called by the device manager when the device is no longer attached: a power request that
    // waits ends, and so does the screenshot loop.
    void markVanished();
    bool isVanished() const { return vanished_; }

  private:
    explicit iKELDADevice(std::string udid);
    void readBasicProperties();
    // On a global queue, after the library's callback has returned: tidies the staging, then
    // disconnects the installation client when `disconnect`, then sends the next package of the
    // batch when `next`.
    void afterOutcome(bool disconnect, bool next);
    void disconnectInstproxyClientLater() { afterOutcome(true, false); }
    // A package of the batch failed: the observer hears it; false when the batch is over.
    bool packageFailed(const std::string& path, const std::string& reason);

    const std::string udid_;
    AtomicField<std::string> name_;
    AtomicField<std::string> productType_;
    AtomicField<std::string> productVersion_;
    AtomicField<std::string> propertyProblem_;
    AtomicField<QColor> deviceColor_;
    std::atomic<double> screenHeight_{0};
    std::atomic<double> screenWidth_{0};
    std::atomic<double> screenScaleFactor_{0};
    std::atomic<bool> able_{false};
    std::atomic<bool> awaitsTrust_{false};
    std::atomic<bool> lockdownSilent_{false};
    AtomicField<std::string> lastOperateBundleId_;
    std::atomic<float> installAppNum_{0};
    std::vector<std::string> installAppPath_;  // under lock_
    std::string installingPath_;               // under lock_: the package whose request is out
    AtomicField<std::shared_ptr<iKELDADeviceInstProxyDelegate>> instproxyDelegate_;

    mutable std::mutex lock_;  // the clients' creation and installAppPath_
    std::shared_ptr<iKELDALockdowndClient> lockdownClient_;
    std::shared_ptr<iKELDASpringboardClient> springboardClient_;
    std::shared_ptr<iKELDAScreenshotrClient> screenshotrClient_;
    std::shared_ptr<zv::diagnostiscClient> diagnostiscClient_;
    std::shared_ptr<ZVInstproxyClient> instproxyClient_;

    std::atomic<bool> vanished_{false};
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    iKELDAScreenshotLoopPtr currentLoop_;  // under waitMutex_
};

using iKELDADevicePtr = std::shared_ptr<iKELDADevice>;

}  // namespace zv
