// The frame list between the stream and the screen.
#include "stream/ScreensList.h"

#include <gtest/gtest.h>

#include <thread>

using zv::ScreensList;

namespace {
ScreensList::Frame frameOf(uint8_t v) { return std::make_shared<const std::vector<uint8_t>>(4, v); }
}  // namespace

TEST(ScreensList, AppendToAFullListEmptiesItFirst) {
    struct Case {
        int before;
        size_t after;
        uint8_t firstValue;
    };
    for (const Case& c : {Case{20, 21, 0}, Case{21, 1, 99}}) {
        ScreensList list;
        for (int i = 0; i < c.before; ++i) list.putScreensData(frameOf(static_cast<uint8_t>(i)));
        list.putScreensData(frameOf(99));
        EXPECT_EQ(list.count(), c.after) << c.before << " + 1";
        EXPECT_EQ((*list.first())[0], c.firstValue) << c.before << " + 1";
    }
}

TEST(ScreensList, OldestFirstAndFramesOutliveTheList) {
    ScreensList list;
    EXPECT_EQ(list.first(), nullptr);
    EXPECT_EQ(list.takeFirst(), nullptr);
    list.removeFirst();  // empty: nothing happens
    for (uint8_t v : {1, 2, 3}) list.putScreensData(frameOf(v));
    ScreensList::Frame head = list.first();
    list.removeFirst();
    EXPECT_EQ((*head)[0], 1);  // still valid after it left the list
    EXPECT_EQ((*list.takeFirst())[0], 2);
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ((*list.first())[0], 3);
}

TEST(ScreensList, ConcurrentAppendsAndTakesKeepTheBound) {
    ScreensList list;
    std::atomic<bool> stop{false};
    std::atomic<size_t> maxSeen{0};
    std::thread painter([&] {
        while (!stop) {
            size_t n = list.count();
            if (n > maxSeen) maxSeen = n;
            list.takeFirst();
        }
    });
    for (int i = 0; i < 20000; ++i) list.putScreensData(frameOf(static_cast<uint8_t>(i)));
    stop = true;
    painter.join();
    EXPECT_LE(maxSeen.load(), ScreensList::kMaxFrames);
    EXPECT_LE(list.count(), ScreensList::kMaxFrames);
}
