#pragma once
// The plain records that several parts of the application hand to each other.
#include <QImage>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace zv {

// A field whose single reads and writes are indivisible when several threads touch the record.
template <typename T>
class AtomicField {
  public:
    AtomicField() = default;
    AtomicField(T v) : value_(std::move(v)) {}
    T get() const {
        std::lock_guard lk(m_);
        return value_;
    }
    void set(T v) {
        std::lock_guard lk(m_);
        value_ = std::move(v);
    }

  private:
    mutable std::mutex m_;
    T value_{};
};

// A device found by a listing. Texts start absent (empty), numbers at 0.
class BaseDeviceModel {
  public:
    virtual ~BaseDeviceModel() = default;
    std::string deviceId() const { return deviceId_.get(); }
    void setDeviceId(const std::string& v) { deviceId_.set(v); }
    std::string deviceName() const { return deviceName_.get(); }
    void setDeviceName(const std::string& v) { deviceName_.set(v); }
    int32_t deviceType() const { return deviceType_; }
    void setDeviceType(int32_t v) { deviceType_ = v; }
    int32_t deviceState() const { return deviceState_; }
    void setDeviceState(int32_t v) { deviceState_ = v; }
    // What adb's listing says of the device ("device", "unauthorized", "offline",
    // "no permissions (...)"); empty for a device no listing of adb found.
    std::string adbState() const { return adbState_.get(); }
    void setAdbState(const std::string& v) { adbState_.set(v); }

  private:
    AtomicField<std::string> deviceId_;
    AtomicField<std::string> deviceName_;
    AtomicField<std::string> adbState_;
    std::atomic<int32_t> deviceType_{0};
    std::atomic<int32_t> deviceState_{0};
};
using BaseDeviceModelPtr = std::shared_ptr<BaseDeviceModel>;

enum DeviceType : int32_t { DeviceTypeAndroid = 0, DeviceTypeIOS = 1 };
enum DeviceState : int32_t {
    DeviceStateNotReady = 0,
    DeviceStateReady = 1,
    DeviceStateConnecting = 2,
    DeviceStateConnected = 3,
    DeviceStateFailed = 4,
    DeviceStateUnsupported = 5,
};
// Port of a phone's agent: this base plus the slot number (slot 1 uses 18858).
inline constexpr int32_t kAgentPortBase = 18857;

// A row of the phone list.
class ListenDeviceModel : public BaseDeviceModel {
  public:
    int32_t deviceNum() const { return deviceNum_; }
    void setDeviceNum(int32_t v) { deviceNum_ = v; }
    bool isMasterControl() const { return isMasterControl_; }
    void setIsMasterControl(bool v) { isMasterControl_ = v; }
    bool isStop() const { return isStop_; }
    void setIsStop(bool v) { isStop_ = v; }
    int32_t port() const { return port_; }
    void setPort(int32_t v) { port_ = v; }
    int32_t deviceConnectType() const { return deviceConnectType_; }
    void setDeviceConnectType(int32_t v) { deviceConnectType_ = v; }

  private:
    std::atomic<int32_t> deviceNum_{0};
    std::atomic<bool> isMasterControl_{false};
    std::atomic<bool> isStop_{false};
    std::atomic<int32_t> port_{0};
    std::atomic<int32_t> deviceConnectType_{0};
};
using ListenDeviceModelPtr = std::shared_ptr<ListenDeviceModel>;

// The facts of one connected phone for its usage report. Belongs to one phone window
// controller; not guarded for use from several threads at once.
class PhoneInfoModel {
  public:
    PhoneInfoModel() = default;  // every text empty, every number 0
    std::string logAddress;
    std::string errorLog;
    std::string guid;
    std::string mac;
    std::string phoneModel;
    int64_t connectState = 0;
    std::string phoneVersion;
    std::string cpuType;
    std::string systemFlag;
    std::string resolution;
    int64_t sdkVersion = 0;
    int64_t startType = 0;
    std::string phoneFlag;
};
using PhoneInfoModelPtr = std::shared_ptr<PhoneInfoModel>;

// The single record of the computer's facts.
class PcInfoModel {
  public:
    static PcInfoModel& sharedPcInfoModel();

    std::string pcSystemVersion() const { return pcSystemVersion_.get(); }
    void setPcSystemVersion(const std::string& v) { pcSystemVersion_.set(v); }
    std::string osBit() const { return osBit_.get(); }
    void setOsBit(const std::string& v) { osBit_.set(v); }
    std::string version() const { return version_.get(); }
    void setVersion(const std::string& v) { version_.set(v); }
    std::string source() const { return source_.get(); }
    void setSource(const std::string& v) { source_.set(v); }
    int64_t conType() const { return conType_; }
    void setConType(int64_t v) { conType_ = v; }
    std::string mac() const { return mac_.get(); }
    void setMac(const std::string& v) { mac_.set(v); }

  private:
    PcInfoModel() = default;
    AtomicField<std::string> pcSystemVersion_;
    AtomicField<std::string> osBit_;
    AtomicField<std::string> version_;
    AtomicField<std::string> source_;
    std::atomic<int64_t> conType_{0};
    AtomicField<std::string> mac_;
};

// One installed iOS app.
class AppVo {
  public:
    std::string bundleId() const { return bundleId_.get(); }
    void setBundleId(const std::string& v) { bundleId_.set(v); }
    std::string name() const { return name_.get(); }
    void setName(const std::string& v) { name_.set(v); }
    QImage imgIcon() const { return imgIcon_.get(); }
    void setImgIcon(const QImage& v) { imgIcon_.set(v); }

  private:
    AtomicField<std::string> bundleId_;
    AtomicField<std::string> name_;
    AtomicField<QImage> imgIcon_;
};
using AppVoPtr = std::shared_ptr<AppVo>;

}  // namespace zv
