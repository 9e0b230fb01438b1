// The fake phone's screenrecord and screencap (one program; argv[0] tells which), on the phone's
// X display ($DISPLAY) turned as the phone's display is (phone-state/rotation).
//
//   screenrecord [--output-format=h264] [--size WxH] [--bit-rate N] [--time-limit SEC] FILE|-
//     Android 5 and later: writes an H.264 Annex-B stream as the phone's does, through a C
//     library's buffered stdout: each encoded buffer with fwrite (the parameter sets without a
//     flush, each picture with one), which bionic writes in pieces of its buffer's size (the
//     pipe's block size, 4 KiB; phone-state/screenrecord-buffer: a buffer of that many bytes
//     instead, as a C library with a fixed BUFSIZ has) and the shorter rest at the flush;
//     phone-state/screenrecord-stall makes the writer pause between pieces as a busy phone does
//     ("N USEC": after every Nth piece; "N USEC random": after one in N on average, up to USEC), running all the while, as a
//     thread that waits for a processor does. A picture only when the screen changed (at most 60
//     a second); it stops after --time-limit seconds: phone-state/screenrecord-limit is the most it
//     takes (default 180; more, or 0 for none, is refused unless the limit is followed by
//     "unlimited", as on the newest versions, whose --help says so). The orientation is the one
//     of its start, as on older phones. phone-state/screenrecord-mode: "silent" writes nothing
//     and ends with an error (a broken encoder), "mute" writes nothing and never ends, "garbage"
//     writes bytes that hold no start code and never ends, "dies" is killed in the middle of its
//     fourth picture. Its complaints go to standard error.
//   screencap
//     One raw picture: width, height and format 1 (RGBA_8888) as 32-bit little-endian words, a
//     colour-space word from Android 8, then the pixels. phone-state/screencap-mode "fails":
//     writes nothing and ends with an error (the display refuses every capture).
#include <libyuv.h>
#include <unistd.h>
#include <x264.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/fakephone/BionicStdout.h"
#include "tests/peers/fakephone/PhoneState.h"
#include "tests/peers/xscreen/XScreenCapture.h"

namespace {

using namespace zvtest::fakephone;

libyuv::RotationMode rotationMode(int rotation) {
    // The display turned a quarter counter-clockwise shows the panel's right edge at its top.
    switch (rotation & 3) {
        case 1: return libyuv::kRotate270;
        case 2: return libyuv::kRotate180;
        case 3: return libyuv::kRotate90;
        default: return libyuv::kRotate0;
    }
}

std::string displayName() {
    const char* d = getenv("DISPLAY");
    return d ? d : ":0";
}

int screencap(int argc, char** argv) {
    logCall(argc, argv);
    if (argc > 1) {
        std::fprintf(stderr, "screencap: this phone writes raw pictures to standard output only\n");
        return 1;
    }
    if (readState("screencap-mode").rfind("fails", 0) == 0) {
        std::fprintf(stderr, "Capturing failed.\n");
        return 1;
    }
    zv::XScreenCapture capture;
    std::string error;
    const uint8_t* pixels = nullptr;
    int stride = 0;
    if (!capture.open(displayName(), &error) || !capture.capture(&pixels, &stride, &error)) {
        std::fprintf(stderr, "screencap: %s\n", error.c_str());
        return 1;
    }
    const DisplayState display = readDisplay();
    const int w = capture.width(), h = capture.height();
    const bool turned = display.rotation % 2 == 1;
    const int ow = turned ? h : w, oh = turned ? w : h;
    std::vector<uint8_t> rotated(static_cast<size_t>(ow) * oh * 4), rgba(rotated.size());
    libyuv::ARGBRotate(pixels, stride, rotated.data(), ow * 4, w, h, rotationMode(display.rotation));
    libyuv::ARGBToABGR(rotated.data(), ow * 4, rgba.data(), ow * 4, ow, oh);  // B,G,R,X to R,G,B,A
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
    std::vector<uint8_t> header;
    auto word = [&header](uint32_t v) {
        for (int i = 0; i < 4; ++i) header.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    word(static_cast<uint32_t>(ow));
    word(static_cast<uint32_t>(oh));
    word(1);
    if (readSdk() >= 26) word(0);
    return writeAll(1, header.data(), header.size()) && writeAll(1, rgba.data(), rgba.size()) ? 0 : 1;
}

struct RecordOptions {
    int width = 0, height = 0;
    int bitRate = 20000000;
    int timeLimit = 180;
    std::string file;
    bool h264 = false;
};

int screenrecord(int argc, char** argv) {
    logCall(argc, argv);
    RecordOptions o;
    const int sdk = readSdk();
    int limit = 180;
    const std::string limitState = readState("screenrecord-limit");
    if (sscanf(limitState.c_str(), "%d", &limit) != 1 || limit <= 0) limit = 180;
    const bool unlimited = limitState.find("unlimited") != std::string::npos;
    o.timeLimit = std::min(limit, 180);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const std::string& name) -> std::string {
            if (a.rfind(name + "=", 0) == 0) return a.substr(name.size() + 1);
            if (a == name && i + 1 < argc) return argv[++i];
            return "";
        };
        if (a.rfind("--output-format", 0) == 0) {
            if (sdk < 21) {
                std::fprintf(stderr, "Unknown option '%s'\n", a.c_str());
                return 2;
            }
            std::string f = value("--output-format");
            if (f != "h264") {
                std::fprintf(stderr, "screenrecord: this phone writes only h264 to a pipe, not '%s'\n", f.c_str());
                return 2;
            }
            o.h264 = true;
        } else if (a.rfind("--size", 0) == 0) {
            if (sscanf(value("--size").c_str(), "%dx%d", &o.width, &o.height) != 2 || o.width <= 0 ||
                o.height <= 0 || (o.width & 1) || (o.height & 1)) {
                std::fprintf(stderr, "Invalid size '%s', must be width x height\n", a.c_str());
                return 2;
            }
        } else if (a.rfind("--bit-rate", 0) == 0) {
            o.bitRate = std::atoi(value("--bit-rate").c_str());
        } else if (a.rfind("--time-limit", 0) == 0) {
            const int asked = std::atoi(value("--time-limit").c_str());
            if (asked == 0 && unlimited) {
                o.timeLimit = 1 << 30;
            } else if (asked < 1 || asked > limit) {
                std::fprintf(stderr, "Time limit %ds outside acceptable range [1,%d]\n", asked, limit);
                return 2;
            } else {
                o.timeLimit = asked;
            }
        } else if (a == "--help") {
            std::fprintf(stderr, "Usage: screenrecord [options] <filename>\n\n--time-limit TIME\n");
            if (unlimited)
                std::fprintf(stderr, "    Set the maximum recording time, in seconds.  Default is %d. Set to 0\n"
                                     "    to remove the time limit.\n", o.timeLimit);
            else
                std::fprintf(stderr, "    Set the maximum recording time, in seconds.  Default / maximum is %d.\n",
                             limit);
            return 0;
        } else if (a == "--verbose") {
        } else if (a[0] == '-' && a.size() > 1) {
            std::fprintf(stderr, "Unknown option '%s'\n", a.c_str());
            return 2;
        } else {
            o.file = a;
        }
    }
    // A phone whose recorder never gives a picture (its encoder is busy or broken).
    const std::string mode = readState("screenrecord-mode");
    if (mode.rfind("silent", 0) == 0) {
        std::fprintf(stderr, "ERROR: unable to configure video/avc codec (err=-38)\n");
        return 1;
    }
    if (mode.rfind("mute", 0) == 0 || mode.rfind("garbage", 0) == 0) {
        const std::vector<uint8_t> noise(4096, 0x5a);  // no start code in it
        while (true) {
            if (mode[0] == 'g' && !writeAll(1, noise.data(), noise.size())) return 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    const bool dies = mode.rfind("dies", 0) == 0;
    if (!o.h264 || o.file != "-") {
        std::fprintf(stderr, "screenrecord: this phone records only --output-format=h264 to '-'\n");
        return 2;
    }
    zv::XScreenCapture capture;
    std::string error;
    if (!capture.open(displayName(), &error)) {
        std::fprintf(stderr, "screenrecord: %s\n", error.c_str());
        return 1;
    }
    const DisplayState display = readDisplay();
    const int w = capture.width() & ~1, h = capture.height() & ~1;
    const bool turned = display.rotation % 2 == 1;
    const int lw = turned ? h : w, lh = turned ? w : h;
    if (!o.width) o.width = lw, o.height = lh;

    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = o.width;
    param.i_height = o.height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = 60;
    param.i_fps_den = 1;
    // The encoder's keyframe interval in pictures (phone-state/screenrecord-keyint; 600 unless set).
    int keyint = std::atoi(readState("screenrecord-keyint").c_str());
    param.i_keyint_max = keyint > 0 ? keyint : 600;
    param.b_repeat_headers = 0;
    param.b_annexb = 1;
    param.i_threads = 1;
    param.i_log_level = X264_LOG_ERROR;
    param.rc.i_rc_method = X264_RC_CRF;
    param.rc.f_rf_constant = 23;
    param.rc.i_vbv_max_bitrate = std::max(100, o.bitRate / 1000);
    param.rc.i_vbv_buffer_size = param.rc.i_vbv_max_bitrate;
    x264_t* encoder = x264_encoder_open(&param);
    if (!encoder) {
        std::fprintf(stderr, "screenrecord: the encoder refuses %dx%d\n", o.width, o.height);
        return 1;
    }
    // The parameter sets first, in a buffer of their own that is not flushed: they leave with
    // the first piece of the first picture.
    BionicStdout out(readState("screenrecord-stall"),
                     static_cast<size_t>(std::max(0, std::atoi(readState("screenrecord-buffer").c_str()))));
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_headers(encoder, &nals, &count);
    if (size <= 0 || !out.fwrite(nals[0].p_payload, static_cast<size_t>(size))) return 1;
    int pictures = 0;

    std::vector<uint8_t> previous, natural(static_cast<size_t>(w) * h * 3 / 2),
        logical(static_cast<size_t>(lw) * lh * 3 / 2), scaled(static_cast<size_t>(o.width) * o.height * 3 / 2);
    std::vector<int> grain;
    if (!readState("screenrecord-detail").empty()) {
        grain.resize(static_cast<size_t>(o.width) * o.height);
        uint32_t seed = 12345;
        for (int& g : grain) {
            seed = seed * 1103515245u + 12345u;
            g = static_cast<int>((seed >> 16) % 25) - 12;
        }
    }
    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(1000000 / 60);
    auto next = start;
    int64_t lastPts = -1;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(o.timeLimit)) {
        std::this_thread::sleep_until(next);
        next += period;
        if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now() + period;
        const uint8_t* pixels = nullptr;
        int stride = 0;
        if (!capture.capture(&pixels, &stride, &error)) {
            std::fprintf(stderr, "screenrecord: %s\n", error.c_str());
            return 1;
        }
        const size_t bytes = static_cast<size_t>(stride) * h;
        if (previous.size() == bytes && std::memcmp(previous.data(), pixels, bytes) == 0) continue;
        previous.assign(pixels, pixels + bytes);
        uint8_t* y = natural.data();
        uint8_t* u = y + static_cast<size_t>(w) * h;
        uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
        libyuv::ARGBToI420(pixels, stride, y, w, u, w / 2, v, w / 2, w, h);
        uint8_t* ly = logical.data();
        uint8_t* lu = ly + static_cast<size_t>(lw) * lh;
        uint8_t* lv = lu + static_cast<size_t>(lw / 2) * (lh / 2);
        libyuv::I420Rotate(y, w, u, w / 2, v, w / 2, ly, lw, lu, lw / 2, lv, lw / 2, w, h,
                           rotationMode(display.rotation));
        uint8_t* oy = ly;
        uint8_t* ou = lu;
        uint8_t* ov = lv;
        if (o.width != lw || o.height != lh) {
            oy = scaled.data();
            ou = oy + static_cast<size_t>(o.width) * o.height;
            ov = ou + static_cast<size_t>(o.width / 2) * (o.height / 2);
            libyuv::I420Scale(ly, lw, lu, lw / 2, lv, lw / 2, lw, lh, oy, o.width, ou, o.width / 2, ov,
                              o.width / 2, o.width, o.height, libyuv::kFilterBilinear);
        }
        // A busy screen (phone-state/screenrecord-detail): fine grain over it, the same in every
        // picture, makes keyframes as large as a real screen's (tens of KB, many pieces).
        if (!grain.empty())
            for (size_t i = 0; i < grain.size(); ++i) oy[i] = static_cast<uint8_t>(std::clamp(oy[i] + grain[i], 0, 255));
        x264_picture_t in, encoded;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        in.img.plane[0] = oy;
        in.img.plane[1] = ou;
        in.img.plane[2] = ov;
        in.img.i_stride[0] = o.width;
        in.img.i_stride[1] = in.img.i_stride[2] = o.width / 2;
        const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        in.i_pts = std::max<int64_t>(lastPts + 1, elapsed.count() * 60 / 1000000);
        lastPts = in.i_pts;
        size = x264_encoder_encode(encoder, &nals, &count, &in, &encoded);
        if (size < 0) return 1;
        if (size <= 0) continue;
        // Killed between two pieces of its third picture of more than one.
        if (dies && static_cast<size_t>(size) > out.pieceSize() && ++pictures == 3)
            out.dieWithin(nals[0].p_payload, static_cast<size_t>(size) - 1);
        // Reader gone: it ends.
        if (!out.fwrite(nals[0].p_payload, static_cast<size_t>(size)) || !out.fflush()) return 0;
    }
    x264_encoder_close(encoder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = argv[0];
    name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    if (name == "screencap") return screencap(argc, argv);
    if (name == "screenrecord") return screenrecord(argc, argv);
    std::fprintf(stderr, "fakephone_tool: run me as screenrecord or screencap\n");
    return 2;
}
