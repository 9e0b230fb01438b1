#pragma once
// Reads an MP4 file back with ffprobe: the video stream's size, its decoded frame count and the
// file's duration.
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/Process.h"

namespace zvtest {

struct Mp4Probe {
    bool ok = false;
    int width = 0;
    int height = 0;
    int frames = 0;       // pictures that decode
    double duration = 0;  // seconds
    std::string text;     // what ffprobe printed
};

inline Mp4Probe probeMp4(const std::string& path) {
    zv::Process probe(
        "/usr/bin/ffprobe",
        {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=width,height,nb_read_frames:format=duration", "-of", "default=noprint_wrappers=1", path});
    Mp4Probe r;
    if (!probe.launch()) return r;
    r.text = probe.readToEnd();
    r.ok = probe.waitForExit() == 0;
    std::istringstream lines(r.text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        const char* value = line.c_str() + eq + 1;
        if (key == "width") r.width = std::atoi(value);
        if (key == "height") r.height = std::atoi(value);
        if (key == "nb_read_frames") r.frames = std::atoi(value);
        if (key == "duration") r.duration = std::atof(value);
    }
    return r;
}

}  // namespace zvtest
