#include "core/NSColorHex.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

TEST(NSColorHexTest, ReadsHexadecimalColourTexts) {
    struct Case {
        std::string text;
        int r, g, b;
    };
    const std::vector<Case> cases = {
        {"#FF8000", 255, 128, 0},
        {"FF8000", 255, 128, 0},
        {"ff8000", 255, 128, 0},
        {"#", 0, 0, 0},
        {"", 0, 0, 0},
        {"zz", 0, 0, 0},
        {"##FF8000", 0, 0, 0},      // only one "#" is dropped
        {"0xFF8000", 255, 128, 0},  // the scanner takes a "0x" prefix
        {"#0x00FF00", 0, 255, 0},
        {"0x", 0, 0, 0},
        {"0xzz", 0, 0, 0},
        {"  \n\tFF8000", 255, 128, 0},  // leading white space is skipped
        {"FF8000zz", 255, 128, 0},      // reading stops at the first non-digit
        {"FF 8000", 0, 0, 255},
        {"#ABC", 0, 10, 188},       // short texts are a number, not a CSS shorthand
        {"12FF8000", 255, 128, 0},  // bits above the lowest 24 are ignored
        {"FFFFFFFF", 255, 255, 255},
        {"123456789", 255, 255, 255},  // beyond 32 bits the scanner saturates
        {"123456789ABCDEF0123", 255, 255, 255},
        {"-FF8000", 0, 0, 0},
    };
    for (auto& c : cases) {
        QColor color = NSColorHex::colorFromHexadecimalValue(c.text);
        EXPECT_EQ(color.red(), c.r) << c.text;
        EXPECT_EQ(color.green(), c.g) << c.text;
        EXPECT_EQ(color.blue(), c.b) << c.text;
        EXPECT_EQ(color.alphaF(), 1.0f) << c.text;
        EXPECT_EQ(color.spec(), QColor::Rgb) << c.text;
    }
    QColor orange = NSColorHex::colorFromHexadecimalValue("#FF8000");
    EXPECT_FLOAT_EQ(orange.redF(), 1.0f);
    EXPECT_NEAR(orange.greenF(), 128 / 255.0, 1e-4);
    EXPECT_FLOAT_EQ(orange.blueF(), 0.0f);
}

}  // namespace
}  // namespace zv
