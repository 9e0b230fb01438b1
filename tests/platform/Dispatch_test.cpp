#include "platform/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace zv::dispatch {
namespace {

// Handed to the main queue while static objects are built, long before the application object
// exists: it must still run once the event loop turns.
std::atomic<bool> g_earlyBlockRan{false};
const bool g_earlyBlockQueued = [] {
    mainQueue()->async([] { g_earlyBlockRan = true; });
    return true;
}();

TEST(DispatchTest, BlockHandedOverBeforeTheApplicationExistedRuns) {
    ASSERT_TRUE(g_earlyBlockQueued);
    EXPECT_TRUE(zvtest::waitUntil([] { return g_earlyBlockRan.load(); }));
}

TEST(DispatchTest, MainQueueRunsOnTheMainThreadThroughTheEventLoopInOrder) {
    ASSERT_TRUE(isMainThread());
    const auto mainId = std::this_thread::get_id();
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> offMain{0};
    std::atomic<int> done{0};

    // From the main thread: nothing runs before the event loop turns.
    mainQueue()->async([&] {
        if (std::this_thread::get_id() != mainId) offMain++;
        std::lock_guard lk(m);
        order.push_back(-1);
        done++;
    });
    EXPECT_EQ(done.load(), 0);

    std::thread worker([&] {
        EXPECT_FALSE(isMainThread());
        for (int i = 0; i < 100; i++) {
            mainQueue()->async([&, i] {
                if (std::this_thread::get_id() != mainId || currentQueueLabel() != "main") offMain++;
                std::lock_guard lk(m);
                order.push_back(i);
                done++;
            });
        }
    });
    worker.join();
    ASSERT_TRUE(zvtest::waitUntil([&] { return done == 101; }));
    EXPECT_EQ(offMain.load(), 0);
    std::vector<int> expected{-1};
    for (int i = 0; i < 100; i++) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(mainQueue()->isMain());
}

TEST(DispatchTest, SerialQueueRunsOneBlockAtATimeInOrder) {
    auto queue = createSerialQueue("zv.test.serial");
    std::vector<int> order;  // unguarded on purpose: one block at a time touches it
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> wrongLabel{0};
    std::atomic<int> done{0};
    constexpr int kBlocks = 300;
    std::vector<std::thread> submitters;
    // Blocks handed over from one thread keep their order; two threads hand over at once.
    for (int t = 0; t < 2; t++) {
        submitters.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; i++) {
                queue->async([&, t, i] {
                    if (running.fetch_add(1) != 0) overlaps++;
                    if (currentQueueLabel() != "zv.test.serial" || isMainThread()) wrongLabel++;
                    order.push_back(t * kBlocks + i);
                    if (i % 50 == 0) std::this_thread::yield();
                    running--;
                    done++;
                });
            }
        });
    }
    for (auto& s : submitters) s.join();
    ASSERT_TRUE(zvtest::waitUntil([&] { return done == 2 * kBlocks; }));
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrongLabel.load(), 0);
    for (int t = 0; t < 2; t++) {
        int last = -1;
        for (int v : order) {
            if (v / kBlocks != t) continue;
            EXPECT_GT(v, last);
            last = v;
        }
        EXPECT_EQ(last, t * kBlocks + kBlocks - 1);
    }
    EXPECT_EQ(queue->label(), "zv.test.serial");
}

// Each block blocks until all of them have started: only a queue that runs them at the same
// time finishes.
void expectBlockingBlocksRunConcurrently(const QueuePtr& queue, int count) {
    struct Meeting {
        std::mutex m;
        std::condition_variable cv;
        int started = 0;
        std::atomic<int> metAll{0};
    };
    auto meeting = std::make_shared<Meeting>();  // the blocks may outlive this function
    for (int i = 0; i < count; i++) {
        queue->async([meeting, count] {
            std::unique_lock lk(meeting->m);
            meeting->started++;
            meeting->cv.notify_all();
            if (meeting->cv.wait_for(lk, std::chrono::seconds(20), [&] { return meeting->started == count; }))
                meeting->metAll++;
        });
    }
    ASSERT_TRUE(zvtest::waitUntil([&] { return meeting->metAll == count; }, 30));
}

TEST(DispatchTest, GlobalQueueRunsBlockingBlocksAtTheSameTime) {
    expectBlockingBlocksRunConcurrently(globalQueue(), 6);
    expectBlockingBlocksRunConcurrently(globalQueue(Priority::Low), 3);
    expectBlockingBlocksRunConcurrently(createConcurrentQueue("zv.test.concurrent"), 4);
}

TEST(DispatchTest, AfterRunsTheBlockLaterOnTheGivenQueue) {
    auto queue = createSerialQueue("zv.test.after");
    std::atomic<bool> onQueue{false}, onMain{false};
    std::atomic<int> ran{0};
    after(0.05, queue, [&] {
        onQueue = currentQueueLabel() == "zv.test.after";
        ran++;
    });
    after(0.05, mainQueue(), [&] {
        onMain = isMainThread();
        ran++;
    });
    EXPECT_EQ(ran.load(), 0);
    ASSERT_TRUE(zvtest::waitUntil([&] { return ran == 2; }));
    EXPECT_TRUE(onQueue);
    EXPECT_TRUE(onMain);

    // Handed over from another thread, and with a negative delay.
    std::atomic<bool> fromWorker{false};
    std::thread([&] { after(-1, mainQueue(), [&] { fromWorker = isMainThread(); }); }).join();
    EXPECT_TRUE(zvtest::waitUntil([&] { return fromWorker.load(); }));
}

TEST(DispatchTest, SyncWaitsForTheBlockOnItsQueue) {
    auto queue = createSerialQueue("zv.test.sync");
    std::string label;
    int value = 0;
    queue->sync([&] {
        label = currentQueueLabel();
        value = 42;
    });
    EXPECT_EQ(label, "zv.test.sync");
    EXPECT_EQ(value, 42);

    // The main queue from the main thread runs the block at once.
    bool atOnce = false;
    mainQueue()->sync([&] { atOnce = true; });
    EXPECT_TRUE(atOnce);

    // From another thread it waits for the event loop to run the block on the main thread.
    std::atomic<bool> finished{false};
    bool ranOnMain = false;
    std::thread worker([&] {
        mainQueue()->sync([&] { ranOnMain = isMainThread(); });
        finished = true;
    });
    EXPECT_TRUE(zvtest::waitUntil([&] { return finished.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnMain);
}

TEST(DispatchTest, OutsideAnyQueueTheLabelIsEmpty) {
    std::string label = "unset";
    std::thread([&] { label = currentQueueLabel(); }).join();
    EXPECT_EQ(label, "");
    EXPECT_EQ(currentQueueLabel(), "main");
}

}  // namespace
}  // namespace zv::dispatch
