/*
 * Checks that a log sink receives each message, plain or formatted, until it is removed by its id,
 * and that a text without a translation passes through L unchanged.
 */
#include "platform/SystemLog.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/Localize.h"

namespace zv {
namespace {

TEST(SystemLogTest, SinksSeeEachEntryUntilRemoved) {
    std::vector<std::string> seen;
    int id = SystemLog::addSink([&](const std::string& line) { seen.push_back(line); });
    SystemLog::log("目录创建成功");
    SystemLog::logf("JSON: %s %d", "{}", 7);
    SystemLog::logf("%s", "");
    // The sink holds a reference to the local vector, so it must be removed before the test
    // returns.
    SystemLog::removeSink(id);
    SystemLog::log("not seen");
    EXPECT_EQ(seen, (std::vector<std::string>{"目录创建成功", "JSON: {} 7", ""}));
}

TEST(LocalizeTest, UntranslatedTextsComeBackUnchanged) {
    EXPECT_EQ(L("请在手机端点击信任该电脑"), "请在手机端点击信任该电脑");
    EXPECT_EQ(L(""), "");
}

}  // namespace
}  // namespace zv
