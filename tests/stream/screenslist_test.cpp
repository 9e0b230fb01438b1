// The frame list between the stream and the screen.
#include "stream/ScreensList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "stream/VideoUtil.h"

using zv::ScreensList;

namespace {
ScreensList::Frame frameOf(uint8_t v) { return zv::ScreenFrame::fromPacked(std::vector<uint8_t>(4, v)); }
uint8_t valueOf(const ScreensList::Frame& f) { return f->data()[0]; }

// Decoded frames of a small grey picture, each also scaled to 8x4 for the painter.
class DecodedFrames {
  public:
    DecodedFrames(int w, int h) : picture_(size_t(w) * h * 4, 200), packet_(picture_.size()) {
        enc_.EncodeInitWidth(w, h);
        opened_ = dec_.DecodeInitWidth(w, h);
    }
    bool opened() const { return opened_; }
    ScreensList::Frame next() {
        const int n = enc_.EncodeRgb(picture_.data(), int(picture_.size()), packet_.data(), packet_.size());
        return n > 0 ? dec_.DecodeFrame(packet_.data(), n, 8, 4) : nullptr;
    }

  private:
    std::vector<uint8_t> picture_, packet_;
    zv::VideoUtil enc_, dec_;
    bool opened_ = false;
};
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
        EXPECT_EQ(valueOf(list.first()), c.firstValue) << c.before << " + 1";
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
    EXPECT_EQ(valueOf(head), 1);  // still valid after it left the list
    EXPECT_EQ(valueOf(list.takeFirst()), 2);
    EXPECT_EQ(list.count(), 1u);
    EXPECT_EQ(valueOf(list.first()), 3);
}

TEST(ScreensList, TakeNewestDropsTheOlderOnes) {
    struct Case {
        int queued;
        int newest;  // -1: none
        size_t dropped;
    };
    for (const Case& c : {Case{0, -1, 0}, Case{1, 0, 0}, Case{3, 2, 2}, Case{21, 20, 20}}) {
        ScreensList list;
        for (int i = 0; i < c.queued; ++i) list.putScreensData(frameOf(static_cast<uint8_t>(i)));
        size_t dropped = 99;
        ScreensList::Frame f = list.takeNewest(&dropped);
        EXPECT_EQ(f ? int(valueOf(f)) : -1, c.newest) << c.queued << " queued";
        EXPECT_EQ(dropped, c.dropped) << c.queued << " queued";
        EXPECT_EQ(list.count(), 0u);
    }
}

// Only the newest frame is ever painted: a frame that another joins behind lets its scaled
// picture go at once, and keeps its full-size picture for the recorder.
TEST(ScreensList, AFrameThatAnotherJoinsBehindLetsItsScaledPictureGo) {
    const int w = 32, h = 16;
    DecodedFrames frames(w, h);
    ASSERT_TRUE(frames.opened());
    const auto decoded = [&] { return frames.next(); };
    ScreensList list;
    const ScreensList::Frame first = decoded(), second = decoded();
    ASSERT_TRUE(first && first->scaled() && second && second->scaled());
    list.putScreensData(first);
    EXPECT_TRUE(first->scaled());
    list.putScreensData(second);
    EXPECT_FALSE(first->scaled());
    EXPECT_TRUE(second->scaled());
    ASSERT_NE(list.first()->data(), nullptr);  // the recorder's full-size picture
    EXPECT_EQ(list.first()->size(), size_t(w) * h * 4);
    // A frame the painter has taken is its own: later appends leave it whole.
    EXPECT_EQ(list.takeNewest(), second);
    list.putScreensData(decoded());
    EXPECT_TRUE(second->scaled());
}

// With a painter that takes the newest frame, the frames between the oldest (which the recorder
// reads) and the newest can never be read: they let their pictures go as soon as a newer one
// joins, so a pile-up holds two pictures, not one a frame. A list read oldest first keeps all.
TEST(ScreensList, FramesNoReaderCanReachLetTheirPicturesGo) {
    const int w = 32, h = 16;
    DecodedFrames decoder(w, h);
    ASSERT_TRUE(decoder.opened());
    const auto decoded = [&] { return decoder.next(); };
    for (bool takesNewest : {true, false}) {
        ScreensList list;
        list.setPainterTakesNewest(takesNewest);
        EXPECT_EQ(list.painterTakesNewest(), takesNewest);
        std::vector<ScreensList::Frame> frames;
        for (int i = 0; i < 5; ++i) {
            frames.push_back(i == 2 ? frameOf(7) : decoded());  // a packed frame among decoded ones
            ASSERT_TRUE(frames.back());
            list.putScreensData(frames.back());
        }
        for (size_t i = 0; i < frames.size(); ++i) {
            const bool kept = !takesNewest || i == 0 || i == frames.size() - 1;
            EXPECT_EQ(frames[i]->data() != nullptr, kept)
                << "frame " << i << (takesNewest ? ", newest wins" : "");
            EXPECT_EQ(frames[i]->size() > 0, kept) << "frame " << i;
        }
        EXPECT_EQ(list.count(), 5u);  // still five frames in the list
        EXPECT_EQ(list.first(), frames[0]);
        EXPECT_EQ(list.first()->size(), size_t(w) * h * 4);  // the recorder's picture is whole
    }
}

TEST(ScreensList, ObserverHearsEveryAppendOutsideTheLock) {
    ScreensList list;
    std::vector<size_t> seen;
    // The observer may use the list: it is called after the lock is let go.
    list.setAppendObserver([&] { seen.push_back(list.count()); });
    for (int i = 0; i < 22; ++i) list.putScreensData(frameOf(1));
    ASSERT_EQ(seen.size(), 22u);
    EXPECT_EQ(seen[0], 1u);
    EXPECT_EQ(seen[20], 21u);
    EXPECT_EQ(seen[21], 1u);  // the append to 21 emptied the list first
    list.setAppendObserver(nullptr);
    list.putScreensData(frameOf(1));
    EXPECT_EQ(seen.size(), 22u);
}

TEST(ScreensList, PaintSizeAndCounts) {
    ScreensList list;
    EXPECT_EQ(list.paintSize(), (std::pair<int, int>{0, 0}));
    list.setPaintSize(252, 440);
    EXPECT_EQ(list.paintSize(), (std::pair<int, int>{252, 440}));
    list.setPaintSize(252, 0);  // half a size is no size
    EXPECT_EQ(list.paintSize(), (std::pair<int, int>{0, 0}));

    for (int i = 0; i < 5; ++i) list.countReceived();
    for (int i = 0; i < 4; ++i) list.putScreensData(frameOf(1));
    size_t dropped = 0;
    list.takeNewest(&dropped);
    list.countPainted(dropped);
    list.countPass();
    list.countPass();
    const ScreensList::Counts c = list.counts();
    EXPECT_EQ(c.received, 5u);
    EXPECT_EQ(c.decoded, 4u);
    EXPECT_EQ(c.painted, 1u);
    EXPECT_EQ(c.dropped, 3u);
    EXPECT_EQ(c.passes, 2u);
}

// For the benchmarks' report: the most frames that waited at once, and how long the painted
// ones waited from their append, since the last time they were asked for.
TEST(ScreensList, PeaksOfWaitingFramesAndWaitsStartAgainWhenTaken) {
    using std::chrono::milliseconds;
    ScreensList list;
    const auto start = ScreensList::Clock::now();
    list.putScreensData(frameOf(1));
    const auto afterFirst = ScreensList::Clock::now();
    for (int i = 0; i < 2; ++i) list.putScreensData(frameOf(1));
    ScreensList::Clock::time_point first;
    ASSERT_TRUE(list.takeNewest(nullptr, &first));
    EXPECT_GE(first, start);  // the oldest frame's append: the screen is behind since then
    EXPECT_LE(first, afterFirst);
    list.countPainted(2, milliseconds(7));
    list.putScreensData(frameOf(1));
    list.takeNewest();
    list.countPainted(0, milliseconds(3));
    ScreensList::Peaks peaks = list.takePeaks();
    EXPECT_EQ(peaks.waiting, 3u);
    EXPECT_EQ(peaks.waitedUs, 7000u);
    EXPECT_EQ(list.counts().waitedUs, 10000u);
    peaks = list.takePeaks();
    EXPECT_EQ(peaks.waiting, 0u);
    EXPECT_EQ(peaks.waitedUs, 0u);
}

TEST(ScreensList, ConcurrentAppendsAndTakesKeepTheBound) {
    ScreensList list;
    std::atomic<bool> stop{false};
    std::atomic<size_t> maxSeen{0};
    std::thread painter([&] {
        for (int round = 0; !stop; ++round) {
            size_t n = list.count();
            if (n > maxSeen) maxSeen = n;
            if (round % 2)
                list.takeFirst();
            else
                list.takeNewest();
        }
    });
    for (int i = 0; i < 20000; ++i) list.putScreensData(frameOf(static_cast<uint8_t>(i)));
    stop = true;
    painter.join();
    EXPECT_LE(maxSeen.load(), ScreensList::kMaxFrames);
    EXPECT_LE(list.count(), ScreensList::kMaxFrames);
}

// The recorder is handed every picture appended while it reads, in order and each with the moment
// it came, the head of the list first; after a stop it takes what was handed, then hears the end;
// nothing is handed after the stop, nor to no reader.
TEST(ScreensList, AReaderIsHandedEveryPictureInOrderUntilItsStop) {
    using namespace std::chrono_literals;
    ScreensList list;
    ScreensList::Handed h;
    list.putScreensData(frameOf(1));  // before the reader: not handed
    list.putScreensData(frameOf(2));
    list.takeNewest();                // the painter took both: nothing at the head
    EXPECT_EQ(list.takeHanded(0s, &h), ScreensList::Take::Ended);
    list.putScreensData(frameOf(3));  // at the head when the reader comes: handed first
    const auto started = ScreensList::Clock::now();
    list.startHanding();
    std::vector<ScreensList::Clock::time_point> appended;
    for (uint8_t v = 4; v < 4 + ScreensList::kMaxHanded - 1; ++v) {
        list.putScreensData(frameOf(v));
        appended.push_back(ScreensList::Clock::now());
        list.takeNewest();  // the painter's takes do not take the reader's pictures
    }
    list.stopHanding();
    list.putScreensData(frameOf(99));
    std::vector<int> values;
    ScreensList::Clock::time_point before = started;
    while (list.takeHanded(60s, &h) == ScreensList::Take::Picture) {
        values.push_back(valueOf(h.frame));
        EXPECT_GE(h.appended, before) << "picture " << values.back();
        if (values.size() > 1) {
            EXPECT_LE(h.appended, appended[values.size() - 2]) << "picture " << values.back();
        }
        before = h.appended;
    }
    EXPECT_EQ(values, (std::vector<int>{3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(list.takeHanded(60s, &h), ScreensList::Take::Ended);  // at once, without waiting
    const ScreensList::Counts n = list.counts();
    EXPECT_EQ(n.handed, 8u);
    EXPECT_EQ(n.handedTaken, 8u);
    EXPECT_EQ(n.handedLeftOut, 0u);
    EXPECT_EQ(n.handedWaiting, 0u);

    // A reader that is not taking waits its time out; an append from another thread wakes it,
    // and so does its stop; endHanding lets go of what it was not given.
    ScreensList other;
    other.startHanding();
    auto start = ScreensList::Clock::now();
    EXPECT_EQ(other.takeHanded(300ms, &h), ScreensList::Take::TimedOut);
    EXPECT_GE(ScreensList::Clock::now() - start, 300ms);
    std::thread appender([&] { other.putScreensData(frameOf(5)); });
    EXPECT_EQ(other.takeHanded(60s, &h), ScreensList::Take::Picture);
    appender.join();
    EXPECT_EQ(valueOf(h.frame), 5);
    std::thread stopper([&] { other.stopHanding(); });
    start = ScreensList::Clock::now();
    EXPECT_EQ(other.takeHanded(60s, &h), ScreensList::Take::Ended);
    EXPECT_LT(ScreensList::Clock::now() - start, 30s);
    stopper.join();
    other.startHanding();
    other.putScreensData(frameOf(6));
    other.endHanding();
    EXPECT_EQ(other.takeHanded(0s, &h), ScreensList::Take::Ended);
}

// A reader that falls behind (a slow disk) holds up neither the stream nor memory: at most
// kMaxHanded pictures wait for it, and when one more comes the oldest is left out.
TEST(ScreensList, AReaderThatFallsBehindMissesTheOldestAndHoldsUpNothing) {
    using namespace std::chrono_literals;
    ScreensList list;
    list.startHanding();
    const size_t extra = 3;
    for (size_t i = 0; i < ScreensList::kMaxHanded + extra; ++i) list.putScreensData(frameOf(uint8_t(i)));
    EXPECT_EQ(list.counts().handedWaiting, ScreensList::kMaxHanded);
    std::vector<int> values;
    ScreensList::Handed h;
    list.stopHanding();
    while (list.takeHanded(0s, &h) == ScreensList::Take::Picture) values.push_back(valueOf(h.frame));
    ASSERT_EQ(values.size(), ScreensList::kMaxHanded);
    EXPECT_EQ(values.front(), int(extra));  // the newest ones, in order
    EXPECT_EQ(values.back(), int(ScreensList::kMaxHanded + extra - 1));
    EXPECT_EQ(list.counts().handedLeftOut, extra);
    EXPECT_EQ(list.counts().handed, ScreensList::kMaxHanded + extra);
}

// With a painter that takes the newest frame, a frame in the middle of the list still keeps its
// pictures while the recorder has yet to read it or is reading it (the frame it took last), and
// lets them go once the recorder is done with it or ends; with no reader it lets them go at once.
TEST(ScreensList, FramesTheReaderIsStillToReadKeepTheirPictures) {
    using namespace std::chrono_literals;
    const int w = 32, h = 16;
    DecodedFrames decoder(w, h);
    ASSERT_TRUE(decoder.opened());
    ScreensList list;
    list.setPainterTakesNewest(true);
    list.startHanding();
    std::vector<ScreensList::Frame> frames;
    for (int i = 0; i < 5; ++i) {
        frames.push_back(i == 2 ? frameOf(7) : decoder.next());  // a packed frame among decoded ones
        ASSERT_TRUE(frames.back());
        list.putScreensData(frames.back());
    }
    auto whole = [&](size_t i) { return frames[i]->size() > 0 && frames[i]->data() != nullptr; };
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_TRUE(whole(i)) << "frame " << i << ", all handed";

    ScreensList::Handed got;
    ASSERT_EQ(list.takeHanded(0s, &got), ScreensList::Take::Picture);
    ASSERT_EQ(list.takeHanded(0s, &got), ScreensList::Take::Picture);
    EXPECT_EQ(got.frame, frames[1]);
    EXPECT_TRUE(whole(1)) << "the frame the reader holds";
    ASSERT_EQ(list.takeHanded(0s, &got), ScreensList::Take::Picture);
    EXPECT_FALSE(whole(1)) << "the reader is done with it, and only the reader could read it";
    EXPECT_TRUE(whole(0)) << "the oldest, which the recorder reads again";
    EXPECT_TRUE(whole(2));
    EXPECT_TRUE(whole(3));
    list.endHanding();
    EXPECT_FALSE(whole(2));
    EXPECT_FALSE(whole(3));
    EXPECT_TRUE(whole(0));
    EXPECT_TRUE(whole(4)) << "the newest, the painter's";

    // Without a reader the frame behind lets go at once; a frame the painter took is its own.
    list.putScreensData(decoder.next());
    EXPECT_FALSE(whole(4));
    ScreensList::Frame painted = list.takeNewest();
    list.startHanding();
    list.putScreensData(decoder.next());
    list.putScreensData(decoder.next());
    list.endHanding();
    EXPECT_TRUE(painted->size() > 0 && painted->data() != nullptr);
}

// The recorder reads its pictures on its own thread while the stream appends and the painter
// takes the newest: every picture it is handed is whole, and none is handed twice.
TEST(ScreensList, PicturesHandedToAReaderStayWholeWhileThePainterTakesTheNewest) {
    using namespace std::chrono_literals;
    const size_t bytes = 64 * 1024;
    ScreensList list;
    list.setPainterTakesNewest(true);
    list.startHanding();
    std::atomic<bool> stop{false};
    std::thread painter([&] {
        while (!stop) list.takeNewest();
    });
    std::atomic<size_t> broken{0}, read{0};
    std::thread reader([&] {
        ScreensList::Handed h;
        int last = -1;
        while (list.takeHanded(60s, &h) == ScreensList::Take::Picture) {
            const uint8_t* p = h.frame->data();
            if (!p || h.frame->size() != bytes) {
                ++broken;
                continue;
            }
            const int v = p[0] | p[bytes - 1] << 8;
            if (v <= last) ++broken;
            last = v;
            ++read;
        }
    });
    for (int i = 0; i < 4000; ++i) {
        std::vector<uint8_t> b(bytes, 0);
        b[0] = uint8_t(i), b[bytes - 1] = uint8_t(i >> 8);
        list.putScreensData(zv::ScreenFrame::fromPacked(std::move(b)));
    }
    list.stopHanding();
    reader.join();
    stop = true;
    painter.join();
    EXPECT_EQ(broken.load(), 0u);
    EXPECT_EQ(read.load() + list.counts().handedLeftOut, 4000u);
}
