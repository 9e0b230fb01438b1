// The test helpers that read what other processes leave: a file that opens but cannot be read
// (a folder, memory that is not mapped, the /proc file of a process that ended after the open)
// reads as nothing, as a missing one does, instead of throwing out of the test.
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

TEST(TestSupport, AFileThatOpensButCannotBeReadReadsAsNothing) {
    const std::string folder = zvtest::makeTempDir("support-read");
    for (const std::string& path : {folder, std::string("/proc/self/mem"), folder + "/missing"}) {
        SCOPED_TRACE(path);
        std::string text = "unread";
        EXPECT_NO_THROW(text = zvtest::readFile(path));
        EXPECT_EQ(text, "");
    }
    ASSERT_TRUE(zvtest::writeFile(folder + "/present", "some text\n"));
    EXPECT_EQ(zvtest::readFile(folder + "/present"), "some text\n");
}
