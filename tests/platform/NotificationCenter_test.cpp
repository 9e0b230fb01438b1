/*
 * Pins down the delivery rules of NotificationCenter. Observers register under an owner address, a
 * name and optionally an object; post() then calls the matching ones directly on the posting
 * thread, in the order they were added. Handlers log into local variables that the test compares
 * afterwards. The later tests change the set of observers while a delivery is running, first from
 * inside handlers and then from several threads at once.
 */
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace zv {
namespace {

struct Call {
    int observer;
    std::thread::id thread;
};

TEST(NotificationCenterTest, DeliversOnThePostingThreadInTheOrderObserversWereAdded) {
    NotificationCenter center;
    std::vector<Call> calls;  // only the posting thread writes it
    int owner = 0;
    for (int i : {1, 2, 3}) {
        // The loop variable i is captured by value because the handler runs after the loop has
        // ended; the rest lives until the end of the test.
        center.addObserver(&owner, "deviceAdd", [&, i](const Notification& n) {
            EXPECT_EQ(n.name, "deviceAdd");
            EXPECT_EQ(n.stringFor("1"), "Phone X");
            calls.push_back({i, std::this_thread::get_id()});
        });
    }
    std::thread::id poster;
    std::thread t([&] {
        poster = std::this_thread::get_id();
        center.post("deviceAdd", {}, {{"1", std::string("Phone X")}});
    });
    // Joining makes the thread's writes to poster and calls visible here, so neither needs a lock.
    t.join();
    // Stops the test on a wrong count, since the loop below indexes three entries.
    ASSERT_EQ(calls.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(calls[i].observer, i + 1);
        EXPECT_EQ(calls[i].thread, poster);
    }
}

TEST(NotificationCenterTest, MatchesByNameAndObject) {
    NotificationCenter center;
    int owner = 0;
    int manager = 0;
    int otherManager = 0;
    std::vector<std::string> seen;
    // Builds a handler that logs its tag. The tag is copied because the parameter is gone by the
    // time the handler runs, while seen is shared by all of them.
    auto record = [&](const std::string& tag) {
        return [&seen, tag](const Notification&) { seen.push_back(tag); };
    };
    center.addObserver(&owner, "closeWindow", NotifValue(std::string("serial-1")), record("serial-1"));
    center.addObserver(&owner, "closeWindow", record("any-object"));
    center.addObserver(&owner, "", record("any-name"));
    // Pointer objects match by address: manager and otherManager both hold 0, yet only a post with
    // the address of manager reaches this observer.
    center.addObserver(&owner, "iKELDADeviceAddedNotification",
                       NotifValue(static_cast<const void*>(&manager)), record("manager"));

    struct Case {
        std::string name;
        NotifValue object;
        std::vector<std::string> expected;
    };
    // An observer with an object needs an equal one in the post, so a post of "closeWindow"
    // without an object skips "serial-1" but reaches "any-object". Names must match in full, as
    // "closeWindo" shows. The expected tags follow the order of registration, which puts
    // "any-name" before "manager".
    const std::vector<Case> cases = {
        {"closeWindow", std::string("serial-1"), {"serial-1", "any-object", "any-name"}},
        {"closeWindow", std::string("serial-2"), {"any-object", "any-name"}},
        {"closeWindow", {}, {"any-object", "any-name"}},
        {"packUp", std::string("serial-1"), {"any-name"}},
        {"iKELDADeviceAddedNotification", static_cast<const void*>(&manager), {"any-name", "manager"}},
        {"iKELDADeviceAddedNotification", static_cast<const void*>(&otherManager), {"any-name"}},
        {"closeWindo", std::string("serial-1"), {"any-name"}},
    };
    for (auto& c : cases) {
        seen.clear();
        center.post(c.name, c.object);
        EXPECT_EQ(seen, c.expected) << c.name;
    }
}

TEST(NotificationCenterTest, UserInfoReadersGiveDefaultsForMissingOrOtherTypes) {
    // The explicit std::string and int64_t choose the stored type, on which the readers below
    // depend.
    Notification n{
        "x",
        std::string("obj"),
        {{"s", std::string("text")}, {"i", int64_t(7)}, {"d", 2.5}, {"b", true}, {"p", Point{1, 2}}}};
    EXPECT_EQ(n.objectString(), "obj");
    EXPECT_EQ(n.stringFor("s"), "text");
    // A number is not formatted as text; a value of another type reads like a missing one.
    EXPECT_EQ(n.stringFor("i"), "");
    EXPECT_EQ(n.intFor("i"), 7);
    // A double is accepted as an integer and loses its fraction: 2.5 gives 2.
    EXPECT_EQ(n.intFor("d"), 2);
    EXPECT_EQ(n.intFor("missing", -1), -1);
    EXPECT_EQ(n.intFor("s", -1), -1);
    EXPECT_DOUBLE_EQ(n.doubleFor("d"), 2.5);
    EXPECT_TRUE(n.boolFor("b"));
    EXPECT_TRUE(n.boolFor("i"));
    EXPECT_FALSE(n.boolFor("missing"));
    ASSERT_NE(n.valueFor("p"), nullptr);
    EXPECT_EQ(std::get<Point>(*n.valueFor("p")), (Point{1, 2}));
    EXPECT_EQ(n.valueFor("missing"), nullptr);

    // Numbers that no integer holds.
    const double inf = std::numeric_limits<double>::infinity();
    // Converting such doubles to int64_t with a plain cast is undefined in C++, so intFor() has to
    // treat them apart: NaN gives the default, and values out of range stop at the nearest limit.
    Notification odd{"y", {}, {{"nan", std::nan("")}, {"inf", inf}, {"-inf", -inf}, {"big", 1e300}}};
    EXPECT_EQ(odd.intFor("nan", -1), -1);
    EXPECT_EQ(odd.intFor("inf"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(odd.intFor("big"), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(odd.intFor("-inf"), std::numeric_limits<int64_t>::min());
}

TEST(NotificationCenterTest, RemovalFromInsideHandlers) {
    NotificationCenter center;
    int owner = 0;
    std::vector<int> seen;
    // Declared before the handlers because the first one captures both by reference and reads them
    // only when it runs, after the tokens have been assigned.
    NotificationCenter::Token first = 0, third = 0;
    first = center.addObserver(&owner, "n", [&](const Notification&) {
        seen.push_back(1);
        // Handlers call back into the center, so post() can't hold a non-recursive lock that
        // removeObserver() also takes while it runs them.
        center.removeObserver(first);  // itself
        center.removeObserver(third);  // a later observer of the running delivery
    });
    center.addObserver(&owner, "n", [&](const Notification&) { seen.push_back(2); });
    third = center.addObserver(&owner, "n", [&](const Notification&) { seen.push_back(3); });

    center.post("n");
    // The third observer was removed before its turn, so it misses even the delivery already under
    // way. The second post then finds only observer 2.
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    seen.clear();
    center.post("n");
    EXPECT_EQ(seen, (std::vector<int>{2}));
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenterTest, ObserverAddedDuringDeliveryWaitsForTheNextPost) {
    NotificationCenter center;
    int owner = 0;
    int added = 0;
    // Limits the handler to one registration, so the second post adds no further observer.
    bool once = false;
    center.addObserver(&owner, "n", [&](const Notification&) {
        if (once) return;
        once = true;
        center.addObserver(&owner, "n", [&](const Notification&) { added++; });
    });
    center.post("n");
    EXPECT_EQ(added, 0);
    center.post("n");
    EXPECT_EQ(added, 1);
}

TEST(NotificationCenterTest, RemovesByOwnerAndByOwnerAndName) {
    NotificationCenter center;
    int a = 0, b = 0;
    std::vector<std::string> seen;
    center.addObserver(&a, "x", [&](const Notification&) { seen.push_back("a.x"); });
    center.addObserver(&a, "y", [&](const Notification&) { seen.push_back("a.y"); });
    center.addObserver(&b, "x", [&](const Notification&) { seen.push_back("b.x"); });

    // Drops only the pair of owner and name: a keeps "y", and b keeps its own "x".
    center.removeObserver(&a, std::string("x"));
    center.post("x");
    center.post("y");
    EXPECT_EQ(seen, (std::vector<std::string>{"b.x", "a.y"}));

    seen.clear();
    // Without a name, everything the owner still has goes, here "y".
    center.removeObserver(static_cast<const void*>(&a));
    center.post("x");
    center.post("y");
    EXPECT_EQ(seen, (std::vector<std::string>{"b.x"}));
    EXPECT_EQ(center.observerCount(), 1u);
}

TEST(NotificationCenterTest, ThreadsAddRemoveAndPostAtOnce) {
    NotificationCenter center;
    int stable = 0;
    std::atomic<int> stableCalls{0};
    std::atomic<int> churnCalls{0};
    center.addObserver(&stable, "tick", [&](const Notification&) { stableCalls++; });

    constexpr int kPosters = 4, kChurners = 4, kRounds = 2000;
    // Handlers may still run on a posting thread after their removal, so what they touch
    // outlives every thread.
    std::vector<int> owners(kChurners);
    std::vector<std::thread> threads;
    for (int t = 0; t < kPosters; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) center.post("tick", {}, {{"i", int64_t(i)}});
        });
    }
    for (int t = 0; t < kChurners; t++) {
        threads.emplace_back([&, t] {
            // Each churner has its own element, and so its own address as owner; removing by owner
            // never touches another churner's observers or the stable one.
            int& owner = owners[t];
            for (int i = 0; i < kRounds; i++) {
                auto token = center.addObserver(&owner, "tick", [&](const Notification& n) {
                    // Removing observers (even this one) while other threads deliver.
                    if (n.intFor("i") % 7 == 0) center.removeObserver(static_cast<const void*>(&owner));
                    churnCalls++;
                });
                // Odd rounds remove by token, though a handler may already have removed that
                // observer by owner, so a token that is gone must be tolerated. Even rounds leave
                // theirs for a handler or the final sweep.
                if (i % 2) center.removeObserver(token);
            }
            // Clears what the even rounds left, so that only the stable observer remains in the
            // count.
            center.removeObserver(static_cast<const void*>(&owner));
        });
    }
    for (auto& t : threads) t.join();
    // The observer that stays registered must miss no post and get none twice: 4 * 2000 = 8000
    // calls. The total in churnCalls depends on timing and is not compared.
    EXPECT_EQ(stableCalls.load(), kPosters * kRounds);
    EXPECT_EQ(center.observerCount(), 1u);
}

}  // namespace
}  // namespace zv
