// FFmpeg's messages: a recording's encoder prints nothing on the terminal (x264's settings and
// statistics are dropped), while an error reaches the system log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/CodecLog.h"
#include "tests/stream/codec_test_pictures.h"
#include "tests/support/TestSupport.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

TEST(CodecLog, ARecordingsEncoderPrintsNothingAndErrorsGoToTheSystemLog) {
    zvtest::SystemLogCapture log;
    zv::CodecLog::sendErrorsToSystemLog();
    zvtest::CapturedOutput terminal;
    const int w = 160, h = 120;
    std::vector<zvtest::Bytes> pictures(
        10, zvtest::quadrantPicture(w, h, {zvtest::Rgb{200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {90, 90, 90}}));
    EXPECT_EQ(zvtest::encodePictures(w, h, pictures).size(), pictures.size());
    av_log(nullptr, AV_LOG_WARNING, "a warning\n");
    av_log(nullptr, AV_LOG_ERROR, "an error in %d ", 2);
    av_log(nullptr, AV_LOG_ERROR, "pieces\n");
    std::string printed = terminal.text();
    log.stop();
    EXPECT_EQ(printed, "");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"an error in 2 pieces"});
}

}  // namespace
