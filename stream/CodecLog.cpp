#include "stream/CodecLog.h"

#include <cstdarg>
#include <string>

#include "platform/SystemLog.h"

extern "C" {
#include <libavutil/log.h>
}

namespace zv {

namespace {

void toSystemLog(void* context, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR) return;
    // A message may come in pieces; each thread gathers its own until the line ends.
    thread_local std::string line;
    thread_local int printPrefix = 1;
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(context, level, format, copy, piece, sizeof piece, &printPrefix);
    va_end(copy);
    line += piece;
    if (line.empty() || line.back() != '\n') return;
    line.pop_back();
    SystemLog::log(line);
    line.clear();
}

}  // namespace

void CodecLog::sendErrorsToSystemLog() { av_log_set_callback(toSystemLog); }

}  // namespace zv
