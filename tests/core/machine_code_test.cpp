/*
 * Checks the texts that identify the computer: hardware address, system version and UUID. Network
 * interfaces are replaced by lists given in the tests, so those results do not depend on the
 * machine. One call of macAddress() delivers three forms: the plain digits go to the system log,
 * the dashed form into the shared PcInfoModel, and the last six characters are returned. The
 * version and UUID tests also call the real functions and check the shape of the text.
 */
#include <gtest/gtest.h>
#include <net/if_arp.h>

#include <regex>

#include "core/GetMachineCode.h"
#include "core/Records.h"
#include "platform/SystemInfo.h"
#include "tests/support/TestSupport.h"

using zv::GetMachineCode;
using zv::SystemInfo;
using Entry = SystemInfo::LinkAddress;

namespace {

const std::vector<uint8_t> kAddr{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
const std::vector<uint8_t> kOther{0x02, 0x42, 0xAC, 0x11, 0x00, 0x02};

// The destructor restores the real interfaces even when an ASSERT leaves the test early, so the
// list cannot leak into later tests.
struct FakeInterfaces {
    explicit FakeInterfaces(std::vector<Entry> e) { SystemInfo::setLinkAddressesForTesting(std::move(e)); }
    ~FakeInterfaces() { SystemInfo::setLinkAddressesForTesting(std::nullopt); }
};

}  // namespace

TEST(GetMachineCode, MacAddressForms) {
    struct Case {
        std::vector<Entry> entries;
        std::string logged, dashed, shortForm;
    };
    // In the last case ten bytes give 20 digits, cut to the 17 of "01020304050607080". The dashes
    // are added after the cut, which is why the dashed form is longer than 17, and the tail is
    // "607080".
    const Case cases[] = {
        {{{"en0", ARPHRD_ETHER, kAddr}}, "0A1B2C3D4E5F", "0A-1B-2C-3D-4E-5F", "3D4E5F"},
        // No usable interface: every form is empty.
        {{}, "", "", ""},
        {{{"lo", ARPHRD_LOOPBACK, {0, 0, 0, 0, 0, 0}}}, "", "", ""},
        // Fewer than six characters cannot give a tail.
        {{{"en0", ARPHRD_ETHER, {0xAB, 0xCD}}}, "ABCD", "AB-CD", ""},
        // The text stops at 17 characters.
        {{{"en0", ARPHRD_ETHER, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}},
         "01020304050607080",
         "01-02-03-04-05-06-07-08-0",
         "607080"},
    };
    for (const auto& c : cases) {
        FakeInterfaces fake(c.entries);
        // A leftover value shows that the model is overwritten even when there is no address.
        zv::PcInfoModel::sharedPcInfoModel().setMac("stale");
        zvtest::SystemLogCapture log;
        EXPECT_EQ(GetMachineCode::macAddress(), c.shortForm);
        EXPECT_EQ(zv::PcInfoModel::sharedPcInfoModel().mac(), c.dashed);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0], c.logged);
    }
}

TEST(GetMachineCode, HandleAddressCutsPairs) {
    EXPECT_EQ(GetMachineCode::handleAddress("0A1B2C3D4E5F"), "0A-1B-2C-3D-4E-5F");
    EXPECT_EQ(GetMachineCode::handleAddress(""), "");
    // An odd length leaves a single character in the last group.
    EXPECT_EQ(GetMachineCode::handleAddress("ABC"), "AB-C");
}

TEST(SystemInfo, InterfaceChoice) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::vector<uint8_t> expected;
    };
    // An en0 that is Ethernet and has address bytes wins; otherwise the first Ethernet name in
    // sorted order does, so eth0 beats eth1 and wlan0 although it is listed last. "lo" is refused
    // even when its type says Ethernet.
    const Case cases[] = {
        {"en0 wins over names before it",
         {{"eth0", ARPHRD_ETHER, kOther}, {"en0", ARPHRD_ETHER, kAddr}},
         kAddr},
        {"first Ethernet name in order",
         {{"wlan0", ARPHRD_ETHER, kOther},
          {"lo", ARPHRD_LOOPBACK, {}},
          {"eth1", ARPHRD_ETHER, kOther},
          {"eth0", ARPHRD_ETHER, kAddr}},
         kAddr},
        {"en0 without address bytes does not count",
         {{"en0", ARPHRD_ETHER, {}}, {"enp3s0", ARPHRD_ETHER, kAddr}},
         kAddr},
        {"other hardware types do not count",
         {{"en0", ARPHRD_IEEE80211, kOther}, {"tun0", ARPHRD_NONE, kOther}, {"veth1", ARPHRD_ETHER, kAddr}},
         kAddr},
        {"loopback never counts", {{"lo", ARPHRD_ETHER, kOther}}, {}},
        {"nothing listed", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SystemInfo::chooseHardwareAddress(c.entries), c.expected) << c.what;
}

TEST(SystemInfo, VersionFromOsRelease) {
    EXPECT_EQ(SystemInfo::productVersionFromOsRelease("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"),
              "12\n");
    EXPECT_EQ(SystemInfo::productVersionFromOsRelease("VERSION_ID=22.04\nPRETTY_NAME=\"Ubuntu\""), "22.04\n");
    // Without VERSION_ID the PRETTY_NAME is used, with single quotes removed as well as double
    // ones.
    EXPECT_EQ(SystemInfo::productVersionFromOsRelease("# rolling\nPRETTY_NAME='Arch Linux'\n"),
              "Arch Linux\n");
    // With neither entry the result is empty, without even a line feed.
    EXPECT_EQ(SystemInfo::productVersionFromOsRelease("NAME=x\n"), "");
    // On this machine the text is known and, like the tool's output it stands for, ends in a line feed.
    std::string v = GetMachineCode::GetHardwareUUID();
    // More than one character means there is text before the line feed, and back() needs a string
    // that is not empty.
    ASSERT_GT(v.size(), 1u);
    EXPECT_EQ(v.back(), '\n');
}

TEST(GetMachineCode, UuidTextIsFreshAndUpperCase) {
    std::string a = GetMachineCode::stringWithUUID(), b = GetMachineCode::stringWithUUID();
    // The fixed 4 and the 8, 9, A or B mark a random (version 4) UUID.
    EXPECT_TRUE(std::regex_match(
        a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << a;
    EXPECT_NE(a, b);
}
