// The pkill tool ends the processes of one name and nothing else.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/peers/PeerProcess.h"
#include "tests/support/TestSupport.h"

namespace zvtest {
namespace {

std::string tool() { return std::string(ZV_TEST_RESOURCES_DIR) + "/kavtool.zrv"; }

// A copy of sleep under the given name in the folder; started, it is a process of that name.
std::string sleeper(const std::string& dir, const std::string& name) {
    std::string path = dir + "/" + name;
    if (!std::filesystem::exists(path)) std::filesystem::copy_file("/bin/sleep", path);
    return path;
}

// Started, and running the program itself: a child spawned a moment ago may still be a copy of
// the test.
bool startedAs(PeerProcess& p, const std::vector<std::string>& argv) {
    if (!p.start(argv)) return false;
    std::string exe = "/proc/" + std::to_string(p.pid()) + "/exe";
    return waitUntil(
        [&] {
            std::error_code ec;
            return std::filesystem::read_symlink(exe, ec) == argv[0];
        },
        10);
}

bool killedBySigkill(int status) {
    return status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

int runTool(const std::vector<std::string>& argv) {
    PeerProcess p;
    if (!p.start(argv)) return -1;
    return p.wait(20);
}

TEST(Kavtool, KillsEveryProcessOfTheNameAndNothingElse) {
    const std::string id = std::to_string(getpid());
    // A short name matches the command name; a long one (beyond the kernel's 15 characters)
    // matches the program's file name.
    for (const std::string& name : {"zvd" + id, "zv-agent-test-dummy-" + id}) {
        SCOPED_TRACE(name);
        std::string dir = makeTempDir("kavtool");
        PeerProcess a, b, longer, other;
        ASSERT_TRUE(startedAs(a, {sleeper(dir, name), "300"}));
        ASSERT_TRUE(startedAs(b, {sleeper(dir, name), "300"}));
        ASSERT_TRUE(startedAs(longer, {sleeper(dir, name + "x"), "300"}));
        ASSERT_TRUE(startedAs(other, {"/usr/bin/sleep", "300"}));

        int status = runTool({tool(), name, ""});
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(killedBySigkill(a.wait(10)));
        EXPECT_TRUE(killedBySigkill(b.wait(10)));
        EXPECT_TRUE(longer.running());
        EXPECT_TRUE(other.running());
    }
}

TEST(Kavtool, NeverKillsItself) {
    std::string dir = makeTempDir("kavtool-self");
    std::string name = "zvp" + std::to_string(getpid());
    std::string self = dir + "/" + name;
    std::filesystem::copy_file(tool(), self);
    PeerProcess victim;
    ASSERT_TRUE(startedAs(victim, {sleeper(makeTempDir("kavtool-victim"), name), "300"}));
    int status = runTool({self, name});
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(killedBySigkill(victim.wait(10)));
}

TEST(Kavtool, WantsAName) {
    for (const std::vector<std::string>& argv : {std::vector<std::string>{tool()}, {tool(), ""}}) {
        int status = runTool(argv);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
    }
}

}  // namespace
}  // namespace zvtest
