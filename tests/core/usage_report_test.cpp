/*
 * Sends the usage reports to a stub server on this machine and compares path, headers and form
 * body with the expected text. The fixture fakes the network address and sets a bundle whose
 * report host is 127.0.0.1. Sending does not hand back a result, so the tests wait for the outcome
 * in the captured system log before they look at the request. Because the port is fixed, two runs
 * at the same time would compete for it.
 */
#include <gtest/gtest.h>
#include <net/if_arp.h>

#include <mutex>
#include <regex>

#include "core/LogManager.h"
#include "core/Records.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/SystemInfo.h"
#include "tests/platform/HttpStub.h"
#include "tests/support/TestSupport.h"

using zv::LogManager;
using zvtest::HttpStub;

namespace {

// The report server's port is fixed.
constexpr int kReportPort = 8080;

class UsageReport : public ::testing::Test {
  protected:
    void SetUp() override {
        zv::SystemInfo::setLinkAddressesForTesting(std::vector<zv::SystemInfo::LinkAddress>{
            {"en0", ARPHRD_ETHER, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}}});
        useHost("127.0.0.1");
    }
    void TearDown() override {
        log_.stop();
        zv::SystemInfo::setLinkAddressesForTesting(std::nullopt);
    }
    void useHost(const std::string& host) {
        // The old bundle has to go first. A plain assignment would build the new one before
        // destroying the old, whose cleanup could then undo the new settings.
        bundle_.reset();
        bundle_ = std::make_unique<zvtest::ScopedBundle>(
            std::map<std::string, std::string>{{"CFBundleExecutable", "Zorvel"},
                                               {"CFBundleShortVersionString", "1.0.0"},
                                               {zv::settings::kReportHost, host}});
    }
    bool logged(const std::string& prefix) {
        // rfind with position 0 matches at the start of the line only.
        for (const auto& l : log_.lines())
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // The single request the stub receives, after its answer has been logged.
    HttpStub::Request receiveOne(HttpStub& stub, const std::string& logPrefix) {
        // The log line is written after the answer arrives, so by then the request is recorded;
        // looking earlier could find an empty list.
        EXPECT_TRUE(zvtest::waitUntil([&] { return logged(logPrefix); }, 20)) << logPrefix;
        EXPECT_EQ(stub.requests().size(), 1u);
        // EXPECT does not stop the test, so an empty list yields a blank request instead of an
        // access out of range.
        return stub.requests().empty() ? HttpStub::Request{} : stub.requests()[0];
    }
    void expectDefaultHeaders(const HttpStub::Request& req) {
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(req.header("user-agent"), "Zorvel/1.0.0 (" + zv::SystemInfo::descriptiveOsName() + ")");
        EXPECT_EQ(req.header("accept-language"), zv::HttpClient::defaultAcceptLanguage());
    }

    std::unique_ptr<zvtest::ScopedBundle> bundle_;
    zvtest::SystemLogCapture log_;
};

}  // namespace

TEST_F(UsageReport, ComputerReportBody) {
    HttpStub stub(kReportPort);
    // If the port is taken, the test fails here and not after a long wait for a request.
    ASSERT_TRUE(stub.listening());
    stub.setReply({200, "application/json", R"({"code":0})"});
    LogManager::sendPcInfo();
    auto req = receiveOne(stub, "JSON: ");
    EXPECT_TRUE(logged(R"(JSON: {"code":0})"));
    EXPECT_EQ(req.path, "/Zorvel/sendPcInfo.json");
    expectDefaultHeaders(req);
    std::string os = zv::HttpClient::percentEncode(zv::SystemInfo::productVersion());
    ASSERT_GE(os.size(), 3u);
    // The system version ends in a line feed, which is sent along in encoded form.
    EXPECT_EQ(os.substr(os.size() - 3), "%0A");
    std::smatch m;
    // The guid differs from run to run, so only its shape is matched. The rest of the body is
    // compared exactly, with its fields in alphabetical order.
    ASSERT_TRUE(std::regex_match(req.body, m, std::regex("conType=1&guid=([0-9A-F-]{36})&(.*)"))) << req.body;
    EXPECT_EQ(m[2].str(), "mac=0A-1B-2C-3D-4E-5F&os=" + os + "&osBit=64&source=0&version=1.0.0");
    EXPECT_EQ(zv::PcInfoModel::sharedPcInfoModel().version(), "1.0.0");
}

TEST_F(UsageReport, PhoneReportBody) {
    HttpStub stub(kReportPort);
    ASSERT_TRUE(stub.listening());
    zv::PcInfoModel::sharedPcInfoModel().setMac("0A-1B-2C-3D-4E-5F");
    zv::PhoneInfoModel info;
    info.guid = "G-1";
    // The report takes the address from the shared PcInfoModel set above, so this value must not
    // appear in the body.
    info.mac = "not-this-one";
    // Covers the characters that have a meaning in forms and URLs. A space becomes %20, not "+",
    // and a real "+" becomes %2B.
    info.phoneModel = "Pixel 7+&=:#[]@!$'()*,;";
    info.connectState = 3;
    info.phoneVersion = "14";
    info.cpuType = "arm64-v8a";
    info.resolution = "1080*2400";
    info.sdkVersion = 34;
    info.startType = 1;
    info.phoneFlag = "emulator-5554";
    info.systemFlag = "3D4E5F";
    LogManager::sendPhoneConnectSuccess(info);
    // No reply is set in this test, so the stub's default answer has to count as JSON for this
    // line to appear.
    auto req = receiveOne(stub, "JSON: ");
    EXPECT_EQ(req.path, "/Zorvel/sendPhoneInfo.json");
    expectDefaultHeaders(req);
    EXPECT_EQ(req.body,
              "connectState=3&cpuType=arm64-v8a&guid=G-1&mac=0A-1B-2C-3D-4E-5F&phoneFlag=emulator-5554"
              "&phoneModel=Pixel%207%2B%26%3D%3A%23%5B%5D%40%21%24%27%28%29%2A%2C%3B&phoneVersion=14"
              "&resolution=1080%2A2400&sdkVersion=34&startType=1&systemFlag=3D4E5F");
}

TEST_F(UsageReport, AnswerThatIsNotJsonIsLoggedAsError) {
    HttpStub stub(kReportPort);
    ASSERT_TRUE(stub.listening());
    // Status 200 alone is not enough: the content type decides whether the answer is accepted.
    stub.setReply({200, "text/html", "<html>busy</html>"});
    LogManager::sendPhoneConnectSuccess(zv::PhoneInfoModel{});
    // Called for its wait and its count of one request; the request itself is not looked at.
    receiveOne(stub, "Request failed: unacceptable content-type: text/html");
    EXPECT_FALSE(logged("JSON: "));
}

TEST_F(UsageReport, NoHostSendsNothing) {
    useHost("");
    // The stub listens although no host is set, so that a request sent by mistake would be
    // recorded.
    HttpStub stub(kReportPort);
    ASSERT_TRUE(stub.listening());
    LogManager::sendPcInfo();
    LogManager::sendPhoneConnectSuccess(zv::PhoneInfoModel{});
    // Checked without waiting, so the refusal has to be logged before the send call returns.
    EXPECT_TRUE(logged("usage report /Zorvel/sendPcInfo.json not sent: no report server host is set"));
    EXPECT_TRUE(logged("usage report /Zorvel/sendPhoneInfo.json not sent"));
    // Give a request that should not exist every chance to arrive.
    zvtest::waitUntil([] { return false; }, 0.3);
    EXPECT_TRUE(stub.requests().empty());
    // The computer's facts are still brought up to date.
    EXPECT_EQ(zv::PcInfoModel::sharedPcInfoModel().mac(), "0A-1B-2C-3D-4E-5F");
}
