// The per-stream picture buffers: used again, handed on by ownership, bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "stream/PictureBufferPool.h"

using zv::PictureBufferPool;

TEST(PictureBufferPool, BuffersComeBackAndAreUsedAgain) {
    auto pool = PictureBufferPool::create(2);
    PictureBufferPool::Buffer a = pool->take(1000);
    ASSERT_EQ(a->size(), 1000u);
    const uint8_t* bytes = a->data();
    a.reset();
    EXPECT_EQ(pool->freeCount(), 1u);
    PictureBufferPool::Buffer b = pool->take(1000);
    EXPECT_EQ(b->data(), bytes);  // the same memory, not a new allocation
    EXPECT_EQ(pool->freeCount(), 0u);
    PictureBufferPool::Buffer other = pool->take(500);  // another size: a new buffer
    EXPECT_EQ(other->size(), 500u);
}

TEST(PictureBufferPool, KeepsAtMostItsShareAndPrefersTheSizeInUse) {
    auto pool = PictureBufferPool::create(2, std::chrono::seconds(0));
    {
        std::vector<PictureBufferPool::Buffer> held;
        for (int i = 0; i < 5; ++i) held.push_back(pool->take(100));
    }
    EXPECT_EQ(pool->freeCount(), 2u);
    // The view's size changed: buffers of the new size take the old ones' places.
    { auto a = pool->take(200), b = pool->take(200); }
    EXPECT_EQ(pool->freeCount(), 2u);
    auto a = pool->take(200), b = pool->take(200);
    EXPECT_EQ(pool->freeCount(), 0u);
}

// Pictures piling up (a painter behind) need more buffers than the pool keeps: those come back
// to be used again by the pile-ups that follow, instead of being freed and made anew, and go
// once pile-ups have stopped for a while.
TEST(PictureBufferPool, KeepsWhatAPileUpNeedsWhileItLastsAndThenLetsItGo) {
    using namespace std::chrono_literals;
    PictureBufferPool::Clock::time_point now{};  // the pool's clock: moved on by the test alone
    auto pool = PictureBufferPool::create(1, 300ms, [&now] { return now; });
    const auto pileUp = [&] {
        std::vector<PictureBufferPool::Buffer> held;
        for (int i = 0; i < 6; ++i) held.push_back(pool->take(100));
        std::vector<const uint8_t*> bytes;
        for (auto& b : held) bytes.push_back(b->data());
        return bytes;
    };
    const auto first = pileUp();
    EXPECT_EQ(pool->freeCount(), 6u);
    const auto second = pileUp();  // the same six buffers, none made anew
    EXPECT_EQ(std::set<const uint8_t*>(first.begin(), first.end()),
              std::set<const uint8_t*>(second.begin(), second.end()));

    now += 250ms;
    const auto third = pileUp();  // still the same six
    EXPECT_EQ(std::set<const uint8_t*>(first.begin(), first.end()),
              std::set<const uint8_t*>(third.begin(), third.end()));

    now += 700ms;  // no pile-up since: each take lets a surplus one go
    for (int i = 0; i < 8; ++i) pool->take(100);
    EXPECT_EQ(pool->freeCount(), 1u);
}

TEST(PictureBufferPool, BuffersOutliveThePoolAndComeBackFromOtherThreads) {
    auto pool = PictureBufferPool::create(4);
    PictureBufferPool::Buffer kept = pool->take(64);
    std::thread([b = pool->take(64)]() mutable { b.reset(); }).join();
    EXPECT_EQ(pool->freeCount(), 1u);
    pool.reset();
    (*kept)[63] = 7;  // still ours
    kept.reset();     // freed, no pool to go back to
}
