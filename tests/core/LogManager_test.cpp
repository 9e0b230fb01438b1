/*
 * Drives the shared LogManager against a temporary state folder and checks both the files it
 * writes and the lines it sends to the system log. A device's log has to be created before lines
 * for it are kept; after that, lines are appended until the file reaches kMaxFileSize, and the
 * next one rotates it to ".1". The manager is one object for the whole process, so each test
 * separates its files by pointing XDG_STATE_HOME at a new folder. The remaining tests cover
 * concurrent writers, awkward identifiers, and folders or files that cannot be made.
 */
#include "core/LogManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

namespace zv {
namespace {

class LogManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = zvtest::makeTempDir("state");
        env_.set("XDG_STATE_HOME", state_);
        // Only the text is built here. Tests that expect no Logs folder rely on nothing having
        // created it.
        folder_ = state_ + "/Logs/test_core";
    }
    std::vector<std::string> systemLog() { return systemLog_.lines(); }
    void clearSystemLog() { systemLog_.clear(); }

    // The same instance serves all the tests, so whatever it remembers about a device outlasts the
    // test that created it.
    LogManager& logs = LogManager::sharedLogManager();
    zvtest::ScopedEnv env_;
    std::string state_, folder_;
    zvtest::SystemLogCapture systemLog_;
};

TEST_F(LogManagerTest, PathIsLogsFolderOfTheProcessAndComputingItCreatesNothing) {
    EXPECT_EQ(LogManager::getPathFromDeviceId("emulator-5554"), folder_ + "/emulator-5554");
    EXPECT_FALSE(fs::exists(state_ + "/Logs"));
}

// A phone plugged in again, or whose window opens again, creates its log again: the log goes on
// with its history (a rotated log past the bound included).
TEST_F(LogManagerTest, CreatingMakesAnEmptyLogOrKeepsTheEarlierOne) {
    const std::string path = folder_ + "/R58M";
    logs.creatLogWithDeviceId("R58M");
    EXPECT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(zvtest::readFile(path), "");
    EXPECT_EQ(logs.filePath(), path);
    EXPECT_EQ(systemLog(), (std::vector<std::string>{path, "文件创建成功"}));

    logs.writeLogWithDeviceId("R58M", "old line");
    ASSERT_EQ(zvtest::readFile(path), "old line\n");
    // Cleared so that the check below sees only what the second creation reports.
    clearSystemLog();
    logs.creatLogWithDeviceId("R58M");
    EXPECT_EQ(zvtest::readFile(path), "old line\n");
    // Reopening an existing log reports the same success text as making a new one.
    EXPECT_EQ(systemLog(), (std::vector<std::string>{path, "文件创建成功"}));
    logs.writeLogWithDeviceId("R58M", "new line");
    EXPECT_EQ(zvtest::readFile(path), "old line\nnew line\n");

    // A log already at the bound when it is created again is rotated by the next line.
    const std::string full(LogManager::kMaxFileSize - 18 - 1, 'x');
    logs.writeLogWithDeviceId("R58M", full);
    ASSERT_EQ(fs::file_size(path), static_cast<uintmax_t>(LogManager::kMaxFileSize));
    logs.creatLogWithDeviceId("R58M");
    EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(LogManager::kMaxFileSize));
    logs.writeLogWithDeviceId("R58M", "after");
    EXPECT_EQ(zvtest::readFile(path), "after\n");
    const std::string kept = zvtest::readFile(path + ".1");
    EXPECT_EQ(kept.size(), static_cast<size_t>(LogManager::kMaxFileSize));
    // The rotated file still starts with the two oldest lines, so rotation moved the log whole.
    EXPECT_EQ(kept.substr(0, 18), "old line\nnew line\n");
}

TEST_F(LogManagerTest, AppendingWithoutALogWritesNothing) {
    logs.writeLogWithDeviceId("never-created", "lost");
    EXPECT_FALSE(fs::exists(state_ + "/Logs"));

    logs.creatLogWithDeviceId("other");
    // Repeated while another device has a log: the line must not end up in the log created last.
    logs.writeLogWithDeviceId("never-created", "lost");
    EXPECT_EQ(zvtest::listFolder(folder_), (std::vector<std::string>{"other"}));
    EXPECT_EQ(zvtest::readFile(folder_ + "/other"), "");
}

TEST_F(LogManagerTest, AppendsLinesInOrderAsUtf8) {
    logs.creatLogWithDeviceId("dev");
    logs.writeLogWithDeviceId("dev", "a");
    logs.writeLogWithDeviceId("dev", "b");
    logs.writeLogWithDeviceId("dev", "./adb -s dev shell getprop ro.product.model");
    logs.writeLogWithDeviceId("dev", "请在手机端点击信任该电脑");
    // Empty text still writes its line feed, hence the double line feed at the end of the expected
    // text.
    logs.writeLogWithDeviceId("dev", "");
    EXPECT_EQ(zvtest::readFile(folder_ + "/dev"),
              "a\nb\n./adb -s dev shell getprop ro.product.model\n请在手机端点击信任该电脑\n\n");
}

// A log that reaches its size limit is rotated: the last full log is kept beside the new one,
// so a phone's logs never take more than twice the limit.
TEST_F(LogManagerTest, AFullLogIsRotatedKeepingTheLastOne) {
    logs.creatLogWithDeviceId("chatty");
    const std::string path = folder_ + "/chatty";
    const std::string line(4095, 'x');  // 4 KiB with its line feed
    // The sizes checked below hold because kMaxFileSize is a multiple of 4096, so whole lines fill
    // a file exactly.
    const long perFile = LogManager::kMaxFileSize / 4096;
    // Rotation happens before lines perFile + 1, 2 × perFile + 1 and 3 × perFile + 1, each time
    // replacing ".1". Ten lines are left in the current file, and "last" adds 5 bytes: 10 × 4096 +
    // 5 = 40965.
    for (long i = 0; i < 3 * perFile + 10; ++i) logs.writeLogWithDeviceId("chatty", line);
    logs.writeLogWithDeviceId("chatty", "last");
    EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(10 * 4096 + 5));
    EXPECT_EQ(fs::file_size(path + ".1"), static_cast<uintmax_t>(LogManager::kMaxFileSize));
    EXPECT_FALSE(fs::exists(path + ".2"));
    std::string tail = zvtest::readFile(path);
    EXPECT_EQ(tail.substr(tail.size() - 5), "last\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator{}), 2);
}

TEST_F(LogManagerTest, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    logs.creatLogWithDeviceId("busy");
    constexpr int kThreads = 8, kLines = 300;
    const std::string padding(300, 'x');  // long lines make torn writes likely if they can happen
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value because the loop changes it; the rest is captured by reference
        // and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; i++) {
                logs.writeLogWithDeviceId("busy",
                                          std::to_string(t) + " " + std::to_string(i) + " " + padding);
            }
        });
    }
    for (auto& th : threads) th.join();

    // Only the current file is read, so the 2400 lines, about 736,000 bytes, must fit without a
    // rotation.
    std::istringstream in(zvtest::readFile(folder_ + "/busy"));
    // next[t] is the line number expected from thread t. Threads may interleave freely, but a
    // lost, repeated or reordered line of one thread breaks its count.
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        int t = -1, i = -1;
        std::string rest;
        fields >> t >> i >> rest;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        ASSERT_EQ(i, next[t]) << line;
        ASSERT_EQ(rest, padding) << line;
        next[t]++;
        count++;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogManagerTest, OutsideIdentifiersStayInsideTheLogFolder) {
    // The list pairs identifiers that a simple replacement of bad characters would merge, such as
    // "a/b", "a\b" and "a_b".
    const std::vector<std::string> ids = {"../escape", "a/b",  "/abs", ".hidden", "..",   ".",
                                          "",          "x\ny", "a\\b", "a_b",     "a%2Fb"};
    for (auto& id : ids) {
        std::string path = LogManager::getPathFromDeviceId(id);
        // The parent must be the log folder itself: an identifier may neither climb out of it nor
        // open a subfolder.
        EXPECT_EQ(fs::path(path).parent_path().string(), folder_) << id;
        std::string name = fs::path(path).filename().string();
        // Ruling out a leading dot covers hidden files as well as "." and "..".
        EXPECT_FALSE(name.empty() || name[0] == '.' || name.find('/') != std::string::npos) << id;
        logs.creatLogWithDeviceId(id);
        logs.writeLogWithDeviceId(id, "line of " + id);
        EXPECT_EQ(zvtest::readFile(path), "line of " + id + "\n") << id;
    }
    // Each identifier has a log of its own: "a/b" and "a_b" do not share one.
    for (auto& id : ids)
        EXPECT_EQ(zvtest::readFile(LogManager::getPathFromDeviceId(id)), "line of " + id + "\n") << id;
    // Nothing was made beside the log folder.
    EXPECT_EQ(zvtest::listFolder(state_), (std::vector<std::string>{"Logs"}));
    EXPECT_EQ(zvtest::listFolder(state_ + "/Logs"), (std::vector<std::string>{"test_core"}));
    // Identifiers that are already safe keep their names.
    EXPECT_EQ(LogManager::getPathFromDeviceId("0123456789ABCDEF"), folder_ + "/0123456789ABCDEF");
    // Colons stay unescaped, so the address and port of a phone connected over the network remain
    // readable.
    EXPECT_EQ(LogManager::getPathFromDeviceId("192.168.1.5:5555"), folder_ + "/192.168.1.5:5555");
}

TEST_F(LogManagerTest, AFolderThatCannotBeMadeLeavesTheDeviceWithoutALog) {
    // A file where the log folder itself, or one of its parents, should be.
    for (const std::string blocker : {"/Logs", "/Logs/test_core"}) {
        SCOPED_TRACE(blocker);
        const std::string state = zvtest::makeTempDir("state");
        // Replaces the folder chosen in SetUp, so each round starts without leftovers from the one
        // before.
        env_.set("XDG_STATE_HOME", state);
        // For "/Logs" this is the state folder itself; for "/Logs/test_core" it makes Logs, so
        // that the blocking file can be written inside it.
        fs::create_directories(fs::path(state + blocker).parent_path());
        ASSERT_TRUE(zvtest::writeFile(state + blocker, "a file where the folder should be"));
        clearSystemLog();
        logs.creatLogWithDeviceId("dev");
        logs.writeLogWithDeviceId("dev", "dropped");
        EXPECT_EQ(zvtest::readFile(state + blocker), "a file where the folder should be");
        // Exactly two lines: the path and the failure, both from the creation. The dropped write
        // reports nothing of its own.
        EXPECT_EQ(systemLog(), (std::vector<std::string>{state + "/Logs/test_core/dev", "目录创建失败"}));
    }
}

TEST_F(LogManagerTest, AFileThatCannotBeMadeIsReported) {
    // A folder at the log's own path makes creating the file fail although the log folder exists.
    fs::create_directories(folder_ + "/taken");
    logs.creatLogWithDeviceId("taken");
    EXPECT_TRUE(fs::is_directory(folder_ + "/taken"));
    EXPECT_EQ(systemLog().back(), "文件创建失败");
}

}  // namespace
}  // namespace zv
