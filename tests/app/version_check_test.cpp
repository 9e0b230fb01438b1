/*
 * Checks how the application learns of a newer version: ordering two version texts, building the
 * request address, judging the server's answer and showing the upgrade window. The first tests
 * call static functions only; the rest use a fixture that installs a bundle with a known running
 * version and report host. Network tests put a stub server on port 8080 before the check starts,
 * then wait for its request or for the window. The application delegate and the upgrade controller
 * are shared objects that outlive a test, so the fixture hides a window left open.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "app/AppDelegate.h"
#include "app/UpgradeWindowController.h"
#include "core/ExitFlag.h"
#include "platform/Bundle.h"
#include "platform/HttpClient.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "tests/platform/HttpStub.h"
#include "tests/support/TestSupport.h"

using zv::AppDelegate;
using zv::UpgradeWindowController;
using zvtest::HttpStub;

namespace {

struct OrderCase {
    const char* server;
    const char* running;
    bool newer;
};

TEST(VersionCheck, ComparesVersionsAsTextCharacterByCharacter) {
    const OrderCase cases[] = {
        {"2.0", "1.9.9", true},     {"1.0.10", "1.0.9", false}, {"1.1", "1.0.9", true},
        {"1.0.9", "1.0.9", false},  {"1.0.9.1", "1.0.9", true}, {"1.0", "1.0.0", false},
        {"", "1.0.0", false},       {"10.0", "9.0", false},     {"1.0.0", "", true},
        {"1.0.0b", "1.0.0a", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppDelegate::versionOrdersAfter(c.server, c.running), c.newer)
            << c.server << " vs " << c.running;
}

TEST(VersionCheck, AddressUsesPort8080AndRefusesWhatIsNoHost) {
    EXPECT_EQ(AppDelegate::versionCheckUrl("updates.example.com"),
              "http://updates.example.com:8080/Zorvel/autoUpdateFileList.action?os=mac");
    EXPECT_EQ(AppDelegate::versionCheckUrl("127.0.0.1"),
              "http://127.0.0.1:8080/Zorvel/autoUpdateFileList.action?os=mac");
    // Each of these would give an address with another path, query or user part, or no host at
    // all; refusal is reported as an empty address.
    for (const char* bad : {"", "a/b", "host name", "x?y=1", "user@host"})
        EXPECT_EQ(AppDelegate::versionCheckUrl(bad), "") << bad;
}

class VersionAnswer : public ::testing::Test {
  protected:
    void SetUp() override {
        bundle_ = std::make_unique<zvtest::ScopedBundle>(
            std::map<std::string, std::string>{{"CFBundleExecutable", "Zorvel"},
                                               {"CFBundleShortVersionString", "1.9.9"},
                                               {zv::settings::kReportHost, "127.0.0.1"}});
        // The window reads the answer when it first loads, once per run of the application.
        if (UpgradeWindowController::defaultController().isWindowLoaded())
            UpgradeWindowController::defaultController().window()->orderOut();
    }
    std::unique_ptr<zvtest::ScopedBundle> bundle_;
    // Text that holds no JSON object gives an empty object, not an error.
    static QJsonObject json(const char* text) { return QJsonDocument::fromJson(text).object(); }
    // The loaded check comes first, so window() is not called for a window that has yet to load.
    static bool upgradeShown() {
        auto& up = UpgradeWindowController::defaultController();
        return up.isWindowLoaded() && up.window()->isVisible();
    }
};

TEST_F(VersionAnswer, NewerVersionShowsBothVersionsAndTheNote) {
    EXPECT_TRUE(
        AppDelegate::shared().handleVersionAnswer(json(R"({"version":"2.0","updateNote":"修复问题"})")));
    auto& up = UpgradeWindowController::defaultController();
    EXPECT_TRUE(upgradeShown());
    EXPECT_EQ(up.labVersion->text(), "发现新版本 V2.0");
    EXPECT_EQ(up.labOldVersion->text(), "当前版本 V1.9.9");
    EXPECT_EQ(up.tvUpgradeInfo->text(), "修复问题");
    EXPECT_EQ(up.dicUpgradeIfo().value("oldVersion").toString(), "1.9.9");
    up.onBtnNexttime();
    EXPECT_FALSE(upgradeShown());
}

// "1.9.10" is refused because '1' orders before '9' in the fifth character. The number 2.0 would
// pass as newer if it were turned into text, so its refusal shows that the version must be a JSON
// string.
TEST_F(VersionAnswer, NoWindowForOlderEqualMissingOrNonTextVersions) {
    for (const char* answer : {R"({"version":"1.9.10"})", R"({"version":"1.9.9"})", R"({"updateNote":"x"})",
                               R"({"version":2.0})", R"({"version":null})", R"({"version":["3"]})"}) {
        EXPECT_FALSE(AppDelegate::shared().handleVersionAnswer(json(answer))) << answer;
        EXPECT_FALSE(upgradeShown()) << answer;
    }
}

// The check against a server on this machine: the report host is 127.0.0.1 and the port is
// fixed, so the stub listens on 8080 (it waits while another test holds that port).
TEST_F(VersionAnswer, CheckAsksTheReportServerAndShowsTheUpgrade) {
    HttpStub stub(8080);
    ASSERT_TRUE(stub.listening());
    stub.setReply({200, "application/json", R"({"version":"2.0","updateNote":"note"})"});
    AppDelegate::shared().checkVersion();
    ASSERT_TRUE(zvtest::waitUntil([] { return upgradeShown(); }, 30));
    // Asserted, not just expected, because the lines below index the first request.
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_EQ(stub.requests()[0].method, "GET");
    EXPECT_EQ(stub.requests()[0].path, "/Zorvel/autoUpdateFileList.action?os=mac");
    EXPECT_EQ(UpgradeWindowController::defaultController().labOldVersion->text(), "当前版本 V1.9.9");
}

// Launch with 1.0.9 running: the server's 1.0.10 orders before it as text, 1.1 after it.
TEST_F(VersionAnswer, LaunchChecksOnceWithA45SecondClientAndComparesAsText) {
    // The old bundle goes first: plain assignment would build the new one while the old one still
    // existed.
    bundle_.reset();
    bundle_ = std::make_unique<zvtest::ScopedBundle>(
        std::map<std::string, std::string>{{"CFBundleExecutable", "Zorvel"},
                                           {"CFBundleShortVersionString", "1.0.9"},
                                           {zv::settings::kReportHost, "127.0.0.1"}});
    HttpStub stub(8080);
    ASSERT_TRUE(stub.listening());
    stub.setReply({200, "application/json", R"({"version":"1.0.10","updateNote":"n"})"});
    // Set beforehand, so that the false below shows that launching clears the flag.
    zv::appExitFlag() = true;
    AppDelegate::shared().applicationDidFinishLaunching();
    EXPECT_FALSE(AppDelegate::shared().isExitFlag());
    ASSERT_NE(AppDelegate::shared().httpManager(), nullptr);
    EXPECT_EQ(AppDelegate::shared().httpManager()->timeout(), 45.0);
    ASSERT_TRUE(zvtest::waitUntil([&] { return stub.requests().size() == 1; }, 30));
    // The condition never holds, so this waits its full time. The stub counts a request before the
    // client has handled the reply, and a window opened by that reply would otherwise be missed.
    zvtest::waitUntil([] { return false; }, 0.3);
    EXPECT_FALSE(upgradeShown());

    stub.setReply({200, "application/json", R"({"version":"1.1","updateNote":"n"})"});
    AppDelegate::shared().checkVersion();
    ASSERT_TRUE(zvtest::waitUntil([] { return upgradeShown(); }, 30));
    // One request from the launch and one from the call above, so launching sent no second one.
    EXPECT_EQ(stub.requests().size(), 2u);
    // Read from the controller's dictionary and not from a label, since the window fills itself
    // only at its first load, which may have happened in an earlier test with another running
    // version.
    EXPECT_EQ(UpgradeWindowController::defaultController().dicUpgradeIfo().value("oldVersion").toString(),
              "1.0.9");
}

TEST_F(VersionAnswer, FailuresOfTheCheckShowNothing) {
    HttpStub stub(8080);
    ASSERT_TRUE(stub.listening());
    // Version 9.9 would be newer than the running 1.9.9, so the last three replies are turned down
    // for their status, type or shape. The first is well formed but orders before it, '0' against
    // '9' in the third character.
    const HttpStub::Reply replies[] = {
        {200, "application/json", R"({"version":"1.0.10"})"},
        {500, "application/json", R"({"version":"9.9"})"},
        {200, "text/html", "<html>9.9</html>"},
        {200, "application/json", R"(["9.9"])"},
    };
    size_t n = 0;
    for (const auto& reply : replies) {
        stub.setReply(reply);
        AppDelegate::shared().checkVersion();
        ++n;
        // One stub serves all the replies, so its count grows by one each round.
        ASSERT_TRUE(zvtest::waitUntil([&] { return stub.requests().size() == n; }, 30));
        zvtest::waitUntil([] { return false; }, 0.3);
        EXPECT_FALSE(upgradeShown()) << reply.body;
    }
}

TEST_F(VersionAnswer, NoReportHostMeansNoRequest) {
    bundle_.reset();
    bundle_ = std::make_unique<zvtest::ScopedBundle>(
        std::map<std::string, std::string>{{"CFBundleShortVersionString", "1.0.0"}});
    // The stub listens although no request is due, so that one sent to this port would be counted.
    HttpStub stub(8080);
    ASSERT_TRUE(stub.listening());
    // Capture starts before the check, which logs its message during the call.
    zvtest::SystemLogCapture log;
    AppDelegate::shared().checkVersion();
    // The check decides at once, and says so.
    EXPECT_TRUE(log.has("No report server is set; the version check is off"));
    EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
