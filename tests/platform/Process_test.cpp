#include "platform/Process.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/SystemLog.h"
#include "tests/support/TestSupport.h"

namespace zv {
namespace {

TEST(ProcessTest, PassesEveryArgumentExactlyWithoutAShell) {
    const std::vector<std::string> args = {"",        "a b", "  two  spaces ", "'quoted'", "\"dq\"", "$HOME",
                                           ";echo x", "*",   "tab\there",      "中文"};
    std::vector<std::string> argv = {"[%s]\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p("/usr/bin/printf", argv);
    std::string error;
    ASSERT_TRUE(p.launch(&error)) << error;
    std::string expected;
    for (auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(p.readToEnd(), expected);
    EXPECT_EQ(p.waitForExit(), 0);
    EXPECT_FALSE(p.isRunning());
}

TEST(ProcessTest, ReadAvailableGivesAllOutputThenTheEmptyTextAtTheEnd) {
    // More than one pipe's worth, so it arrives in several pieces.
    Process p("/usr/bin/seq", {"1", "30000"});
    ASSERT_TRUE(p.launch());
    std::string expected;
    for (int i = 1; i <= 30000; i++) expected += std::to_string(i) + "\n";
    std::string got;
    int pieces = 0;
    for (;;) {
        std::string piece = p.readAvailable();
        if (piece.empty()) break;
        got += piece;
        pieces++;
        ASSERT_LE(got.size(), expected.size());
    }
    EXPECT_EQ(got, expected);
    EXPECT_GT(pieces, 1);
    EXPECT_TRUE(p.outputEnded());
    EXPECT_EQ(p.readAvailable(), "");
    EXPECT_EQ(p.waitForExit(), 0);
}

// A child that never ends its output is ended when the time is up; what it printed is kept.
TEST(ProcessTest, ReadToEndWithATimeLimit) {
    struct Case {
        std::string script;
        double seconds;
        bool timedOut;
        std::string out;
        int status;
    } cases[] = {
        {"echo partial; exec sleep 30", 0.3, true, "partial\n", 128 + SIGKILL},
        {"echo whole", 5, false, "whole\n", 0},
    };
    for (const auto& c : cases) {
        Process p("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(p.launch());
        bool timedOut = !c.timedOut;
        auto begun = std::chrono::steady_clock::now();
        EXPECT_EQ(p.readToEnd(c.seconds, &timedOut), c.out) << c.script;
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5)) << c.script;
        EXPECT_EQ(timedOut, c.timedOut) << c.script;
        EXPECT_FALSE(p.isRunning()) << c.script;
        EXPECT_EQ(p.waitForExit(), c.status) << c.script;
    }
}

TEST(ProcessTest, ReportsTheExitStatus) {
    Process ok("/bin/true", {});
    Process bad("/bin/false", {});
    ASSERT_TRUE(ok.launch());
    ASSERT_TRUE(bad.launch());
    EXPECT_EQ(ok.waitForExit(), 0);
    EXPECT_EQ(bad.waitForExit(), 1);
    EXPECT_EQ(bad.readToEnd(), "");
}

TEST(ProcessTest, InterruptEndsTheChildEvenWhenTheApplicationIgnoresOrBlocksSigint) {
    // An application started in the background by a shell ignores SIGINT, and our own threads
    // may block it; neither may reach the child.
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &before);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);

    Process p("/bin/sleep", {"60"});
    bool launched = p.launch();

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGINT, &before, nullptr);
    ASSERT_TRUE(launched);
    EXPECT_TRUE(p.isRunning());

    // Another thread already waits for the end while we interrupt.
    std::atomic<int> status{-2};
    std::atomic<pid_t> waiterId{0};
    std::thread waiter([&] {
        waiterId = gettid();
        status = p.waitForExit();
    });
    EXPECT_TRUE(zvtest::threadAsleep(waiterId));
    p.interrupt();
    EXPECT_TRUE(zvtest::waitUntil([&] { return status != -2; }, 20));
    waiter.join();
    EXPECT_EQ(status.load(), 128 + SIGINT);
    EXPECT_FALSE(p.isRunning());
    p.interrupt();  // no child any more: nothing happens
    p.terminate();
}

TEST(ProcessTest, TerminateEndsAReaderWaitingForOutput) {
    Process p("/bin/sleep", {"60"});
    ASSERT_TRUE(p.launch());
    std::atomic<bool> ended{false};
    std::string out = "unset";
    std::atomic<pid_t> readerId{0};
    std::thread reader([&] {
        readerId = gettid();
        out = p.readToEnd();
        ended = true;
    });
    EXPECT_TRUE(zvtest::threadAsleep(readerId));
    p.terminate();
    EXPECT_TRUE(zvtest::waitUntil([&] { return ended.load(); }, 20));
    reader.join();
    EXPECT_EQ(out, "");
    EXPECT_EQ(p.waitForExit(), 128 + SIGTERM);
}

TEST(ProcessTest, AMissingProgramFailsToLaunchCleanly) {
    Process p("/nonexistent/zv-no-such-program", {"x"});
    std::string error;
    EXPECT_FALSE(p.launch(&error));
    EXPECT_NE(error.find("/nonexistent/zv-no-such-program"), std::string::npos) << error;
    EXPECT_EQ(p.pid(), -1);
    EXPECT_EQ(p.readToEnd(), "");
    EXPECT_EQ(p.readAvailable(), "");
    EXPECT_EQ(p.waitForExit(), -1);
    EXPECT_FALSE(p.isRunning());
    p.interrupt();

    // Not executable is a failure too.
    std::string dir = zvtest::makeTempDir("process");
    ASSERT_TRUE(zvtest::writeFile(dir + "/plain", "#!/bin/sh\n"));
    Process q(dir + "/plain", {});
    EXPECT_FALSE(q.launch());
}

TEST(ProcessTest, LaunchesOnlyOnce) {
    Process p("/bin/true", {});
    ASSERT_TRUE(p.launch());
    std::string error;
    EXPECT_FALSE(p.launch(&error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(p.waitForExit(), 0);
}

// What a child writes on its standard error goes to the system log, a line an entry under the
// program's name, and never to the application's own standard error (the terminal): adb's
// "* daemon not running; starting now ..." among others. A child that writes more errors than a
// pipe holds, or writes them after closing its output, still ends.
TEST(ProcessTest, StandardErrorGoesToTheSystemLogNotTheTerminal) {
    struct Case {
        const char* what;
        std::string script;
        bool available;  // read with readAvailable, else readToEnd
        std::string output;
        std::vector<std::string> logged;  // the first entries of the program
        size_t entries;
    };
    const std::string lots =
        "i=0; while [ $i -lt 3000 ]; do echo error-line-$i-padding-padding-padding >&2; "
        "i=$((i+1)); done";
    const Case cases[] = {
        {"lines and a last one without its end",
         "echo out; echo 'first error' >&2; printf 'second' >&2",
         false,
         "out\n",
         {"sh: first error", "sh: second"},
         2},
        {"read as it comes", "echo 'an error' >&2; echo out", true, "out\n", {"sh: an error"}, 1},
        {"more than a pipe holds",
         lots + "; echo done",
         false,
         "done\n",
         {"sh: error-line-0-padding-padding-padding"},
         3000},
        {"after the output closed", "echo out; exec >&-; " + lots, false, "out\n", {}, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::SystemLogCapture log([](const std::string& line) { return line.rfind("sh: ", 0) == 0; });
        zvtest::CapturedOutput terminal;  // to see that nothing reaches it
        Process p("/bin/sh", {"-c", c.script});
        ASSERT_TRUE(p.launch());
        std::string out;
        if (c.available) {
            for (std::string part; !(part = p.readAvailable()).empty();) out += part;
        } else {
            out = p.readToEnd(20, nullptr);
        }
        EXPECT_EQ(p.waitForExit(), 0);
        p.closeRead();
        log.stop();
        const std::vector<std::string> logged = log.lines();
        EXPECT_EQ(out, c.output);
        EXPECT_EQ(terminal.text(), "");
        EXPECT_EQ(logged.size(), c.entries);
        for (size_t i = 0; i < c.logged.size() && i < logged.size(); ++i) EXPECT_EQ(logged[i], c.logged[i]);
    }
}

}  // namespace
}  // namespace zv
