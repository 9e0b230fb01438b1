// Batch progress of an installation: installed packages over the batch size, in 32-bit floating
// point and cut toward zero, so some texts repeat and others never appear.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "ios/iKELDADevice.h"

using zv::iKELDADevice;

TEST(InstallProgress, SmallBatches) {
    struct Case {
        int count;
        std::vector<int> expected;
    };
    const std::vector<Case> cases = {
        {1, {100}},
        {3, {33, 66, 100}},
        {7, {14, 28, 42, 57, 71, 85, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::vector<int> seen;
        for (int installed = 1; installed <= c.count; installed++)
            seen.push_back(iKELDADevice::batchProgress(static_cast<float>(c.count), c.count - installed));
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(InstallProgress, HundredPackagesRepeat52And58AndSkip53And59) {
    std::vector<int> seen;
    for (int installed = 1; installed <= 100; installed++)
        seen.push_back(iKELDADevice::batchProgress(100.0f, 100 - installed));
    std::vector<int> expected;
    for (int i = 1; i <= 100; i++) expected.push_back(i == 53 ? 52 : i == 59 ? 58 : i);
    EXPECT_EQ(seen, expected);
    std::set<int> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.count(53), 0u);
    EXPECT_EQ(distinct.count(59), 0u);
    EXPECT_EQ(seen.front(), 1);
    EXPECT_EQ(seen.back(), 100);
}
