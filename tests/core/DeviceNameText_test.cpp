// Names that devices report, shown in rows, titles and alerts, and kept in logs.
#include "core/DeviceNameText.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(DeviceNameText, ShownNamesAreOneCleanBoundedLine) {
    const std::string ellipsis = "\u2026";
    struct Case {
        std::string raw, shown;
    };
    // A run of control characters, direction marks and blanks becomes one space, and none is left
    // at either end. Length counts after that: 40 x and 30 newlines stay whole, while 62 n and "
    // tail" lose the space before the ellipsis. The literal splits before "b" because \x7f would
    // take it as another hex digit.
    const Case cases[] = {
        {"Zoë 的 iPhone", "Zoë 的 iPhone"},
        {"Pixel 7\r\n", "Pixel 7"},
        {"first\nsecond", "first second"},
        {"a\x01\x02\x7f" "b", "a b"},
        {"Evil\u202Egnp.exe", "Evil gnp.exe"},
        {"\u2066left\u2069 \u200Fx\u2028y", "left x y"},
        {"  \t  ", ""},
        {std::string(64, 'n'), std::string(64, 'n')},
        {std::string(65, 'n'), std::string(63, 'n') + ellipsis},
        {std::string(62, 'n') + " tail", std::string(62, 'n') + ellipsis},
        {std::string(1 << 20, 'm'), std::string(63, 'm') + ellipsis},
        {std::string(40, 'x') + std::string(30, '\n'), std::string(40, 'x')},
        {std::string(70, 'x') + "\xff", std::string(63, 'x') + ellipsis},
    };
    // The trace is cut to 80 bytes since one name is a megabyte long.
    for (const Case& c : cases) EXPECT_EQ(DeviceNameText::shown(c.raw), c.shown) << c.raw.substr(0, 80);
    // 64 characters, not bytes.
    std::string wide;
    // Three UTF-8 bytes each: 210 in all, and the 63 kept still take 189.
    for (int i = 0; i < 70; ++i) wide += "的";
    std::string kept;
    for (int i = 0; i < 63; ++i) kept += "的";
    EXPECT_EQ(DeviceNameText::shown(wide), kept + ellipsis);
}

TEST(DeviceNameText, LoggedNamesKeepEverythingEscapedAndBounded) {
    EXPECT_EQ(DeviceNameText::logged("Zoë 的 iPhone"), "Zoë 的 iPhone");
    // The backslash is doubled too, so a real newline and a typed \n stay distinct in the log.
    EXPECT_EQ(DeviceNameText::logged("a\nb\r\t\x01\\"), "a\\nb\\r\\t\\x01\\\\");
    EXPECT_EQ(DeviceNameText::logged("Evil\u202Egnp"), "Evil\\u202egnp");
    const std::string huge(1 << 20, 'm');
    // The suffix comes on top of kLoggedBytes and gives the full size, 1 << 20.
    EXPECT_EQ(DeviceNameText::logged(huge),
              std::string(DeviceNameText::kLoggedBytes, 'm') + "... (1048576 bytes)");
}

}  // namespace
}  // namespace zv
