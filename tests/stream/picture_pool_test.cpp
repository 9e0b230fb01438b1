// The per-stream picture buffers: used again, handed on by ownership, bounded.
#include <gtest/gtest.h>

#include <thread>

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
    auto pool = PictureBufferPool::create(2);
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

TEST(PictureBufferPool, BuffersOutliveThePoolAndComeBackFromOtherThreads) {
    auto pool = PictureBufferPool::create(4);
    PictureBufferPool::Buffer kept = pool->take(64);
    std::thread([b = pool->take(64)]() mutable { b.reset(); }).join();
    EXPECT_EQ(pool->freeCount(), 1u);
    pool.reset();
    (*kept)[63] = 7;  // still ours
    kept.reset();     // freed, no pool to go back to
}
