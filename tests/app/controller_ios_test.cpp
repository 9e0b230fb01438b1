#include <gtest/gtest.h>

#include "phone_window/ZVMainViewController.h"

using zv::ZVMainViewController;

namespace {

TEST(ControllerIOS, SizeAtTheFirstPictureAndResolution) {
    struct Case {
        double w, h, scale;
        double width, height;
    };
    // A main screen 900 points high: the phone starts half as high with its own proportions.
    const Case cases[] = {{750, 1334, 2, 253, 450}, {1242, 2208, 3, 253, 450}, {640, 1136, 2, 254, 450}};
    for (const auto& c : cases) {
        zv::Size s = ZVMainViewController::iOSSizeAtConnection(c.w, c.h, c.scale, 900, 1600);
        EXPECT_EQ(s.width, c.width) << c.w;
        EXPECT_EQ(s.height, c.height) << c.w;
    }
    EXPECT_EQ(ZVMainViewController::iOSResolution(750, 1334), "750 * 1334");
    EXPECT_EQ(ZVMainViewController::iOSResolution(750.9, 1334.2), "750 * 1334");
}

}  // namespace
