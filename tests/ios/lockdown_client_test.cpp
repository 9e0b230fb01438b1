// The client base and the lockdown client against a fake device: fresh sessions on every
// connect, a session without a version, one service at a time, and handles that do not pile up.
#include <gtest/gtest.h>

#include "ios/iKELDADevice.h"
#include "ios/iKELDALockdowndClient.h"
#include "tests/ios/IosTestSupport.h"

using namespace zv;
using namespace zvtest::ios;

namespace {

// The tests drive the device object directly. Each one gets a fresh fake phone on iOS 10.3.1 and
// keeps the same client object for all its connections.
class LockdownTest : public IosTest {
  protected:
    void SetUp() override {
        IosTest::SetUp();
        ASSERT_TRUE(mux_.addDevice(device(kPhoneA, "10.3.1")));
        phone_ = iKELDADevice::initWithUDID(kPhoneA);
        client_ = phone_->lockdownClient();
    }
    // Counts over the request log of the device, so it gives the sessions started so far, not
    // those open now: after connect, disconnect, connect it is 2.
    size_t sessions() {
        auto log = mux_.requests(kPhoneA);
        return std::count(log.begin(), log.end(), "lockdown StartSession");
    }
    iKELDADevicePtr phone_;
    std::shared_ptr<iKELDALockdowndClient> client_;
    LogCapture log_;
};

}  // namespace

TEST_F(LockdownTest, EveryConnectOpensAFreshSessionAndRecordsTheVersion) {
    std::optional<iKELDAError> error;
    EXPECT_TRUE(client_->connect(&error));
    EXPECT_FALSE(error.has_value());
    EXPECT_TRUE(client_->isConnected());
    EXPECT_EQ(phone_->productVersion(), "10.3.1");
    idevice_t first = client_->ideviceHandle();
    EXPECT_NE(first, nullptr);
    EXPECT_TRUE(client_->disconnect(&error));
    EXPECT_FALSE(client_->isConnected());
    EXPECT_EQ(client_->ideviceHandle(), nullptr);
    EXPECT_TRUE(client_->connect(&error));
    EXPECT_EQ(sessions(), 2u);
    // Connected already: NO without an error, and the open session stays in use.
    EXPECT_FALSE(client_->connect(&error));
    EXPECT_FALSE(error.has_value());
    EXPECT_EQ(log_.countContaining("iKELDAClient.connect: Already connected to a client"), 1u);
    EXPECT_EQ(sessions(), 2u);
    client_->disconnect(nullptr);
}

TEST_F(LockdownTest, ASessionWithoutAVersionStaysOpenWithoutAnError) {
    // Seeded so that the last check can tell a version left alone from one that was cleared.
    phone_->setProductVersion("earlier");
    ASSERT_TRUE(mux_.setValue(kPhoneA, "ProductVersion", QJsonValue(), "delete"));
    std::optional<iKELDAError> error;
    // False does not mean closed here: the session is open, so the caller still has to disconnect.
    EXPECT_FALSE(client_->connect(&error));
    EXPECT_FALSE(error.has_value());
    EXPECT_TRUE(client_->isConnected());
    EXPECT_EQ(phone_->productVersion(), "earlier");
    client_->disconnect(nullptr);
    EXPECT_FALSE(client_->isConnected());
}

TEST_F(LockdownTest, OneServiceAtATimeAndValuesByType) {
    ASSERT_TRUE(client_->connect(nullptr));
    // An empty optional is success; a value is the error that stopped the service.
    EXPECT_FALSE(client_->connectToService("com.apple.afc").has_value());
    auto second = client_->connectToService("com.apple.mobile.diagnostics_relay");
    ASSERT_TRUE(second.has_value());
    // Code 5 means another service is still held, here the afc one from the line before.
    EXPECT_EQ(second->code(), 5);
    // Gives up only the service. The lockdown connection stays up, and the next service starts
    // without a new connect.
    EXPECT_TRUE(client_->disconnectFromService());
    EXPECT_FALSE(client_->connectToService("com.apple.mobile.diagnostics_relay").has_value());
    // Released first, or the next call would end with code 5 and never reach the refusal by the
    // device, which is code 4.
    client_->disconnectFromService();
    auto refused = client_->connectToService("com.example.none");
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->code(), 4);
    EXPECT_EQ(log_.countContaining("iKELDALockdowndClient.connectToService: Unable to connect to service "
                                   "com.example.none error:"),
              1u);

    // The kind of value counts as well as its content: an unsigned integer, a double, a string,
    // and an empty value for a key the device does not know.
    EXPECT_EQ(client_->getPropertyForKey("ScreenHeight", "com.apple.mobile.iTunes"),
              iKELDAValue(uint64_t{1334}));
    EXPECT_EQ(client_->getPropertyForKey("ScreenScaleFactor", "com.apple.mobile.iTunes"), iKELDAValue(2.0));
    EXPECT_EQ(client_->getPropertyForKey("DeviceName"), iKELDAValue(std::string("Fake iPhone")));
    EXPECT_EQ(client_->getPropertyForKey("NoSuchKey"), iKELDAValue());
    client_->disconnect(nullptr);
}

TEST_F(LockdownTest, AnUntrustedDeviceHandsBackTheLockdownError) {
    ASSERT_TRUE(mux_.setTrust(kPhoneA, "pending"));
    ASSERT_TRUE(mux_.forgetPairing(kPhoneA));
    std::optional<iKELDAError> error;
    EXPECT_FALSE(client_->connect(&error));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "iKELDADeviceErrorDomain");
    // Lockdown errors of libimobiledevice are negative, unlike the client's own codes 4 and 5
    // above.
    EXPECT_LT(error->code(), 0);
    EXPECT_FALSE(client_->isConnected());
    EXPECT_FALSE(phone_->checkConnectAbleSync());
    ASSERT_TRUE(mux_.setTrust(kPhoneA, "trusted"));
    // The same device object answers differently after the trust changes, so the check has to ask
    // the device each time.
    EXPECT_TRUE(phone_->checkConnectAbleSync());
}

TEST_F(LockdownTest, RepeatedChecksLeaveNoDescriptorsBehind) {
    // One check runs before the baseline, so descriptors that are opened once and then kept do not
    // count as growth.
    ASSERT_TRUE(phone_->checkConnectAbleSync());
    size_t before = zvtest::openDescriptors();
    for (int i = 0; i < 30; i++) ASSERT_TRUE(phone_->checkConnectAbleSync());
    ASSERT_TRUE(mux_.setTrust(kPhoneA, "pending"));
    ASSERT_TRUE(mux_.forgetPairing(kPhoneA));
    // Failed checks have to close their handles too. The comparison is exact: a single descriptor
    // left by any of the forty checks breaks it.
    for (int i = 0; i < 10; i++) ASSERT_FALSE(phone_->checkConnectAbleSync());
    EXPECT_EQ(zvtest::openDescriptors(), before);
}
