// The pkill tool (a script of the phone's shell, run here by this machine's sh) ends the processes
// of one name and nothing else.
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

// Runs the tool as the phone's kernel would, through its shell.
int runTool(std::vector<std::string> argv, const std::string& shell = "/bin/sh") {
    argv.insert(argv.begin(), shell);
    PeerProcess p;
    if (!p.start(argv)) return -1;
    return p.wait(20);
}

TEST(Kavtool, KillsEveryProcessOfTheNameAndNothingElse) {
    // Names are the kernel's process names (at most 15 characters), compared whole.
    const std::string name = "zvd" + std::to_string(getpid());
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

TEST(Kavtool, NeverKillsItself) {
    std::string dir = makeTempDir("kavtool-self");
    std::string name = "zvp" + std::to_string(getpid());
    // The shell that runs the tool has the name the tool is asked to end.
    std::string self = dir + "/" + name;
    std::filesystem::copy_file("/bin/sh", self);
    PeerProcess victim;
    ASSERT_TRUE(startedAs(victim, {sleeper(makeTempDir("kavtool-victim"), name), "300"}));
    int status = runTool({tool(), name}, self);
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
