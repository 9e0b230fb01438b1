#include "agent/ScreenEncoder.h"

#include <x264.h>

#include <algorithm>
#include <cstring>

namespace zv::agent {

namespace {

// Android's pixel formats as screencap writes them.
enum Format { kRgba8888 = 1, kRgbx8888 = 2, kRgb888 = 3, kRgb565 = 4, kBgra8888 = 5 };

uint32_t word(const std::string& bytes, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline void rgbAt(const RawPicture& pic, const uint8_t* p, int* r, int* g, int* b) {
    switch (pic.format) {
        case kRgb565: {
            const unsigned v = p[0] | p[1] << 8;
            *r = ((v >> 11) & 0x1f) * 255 / 31;
            *g = ((v >> 5) & 0x3f) * 255 / 63;
            *b = (v & 0x1f) * 255 / 31;
            return;
        }
        case kBgra8888:
            *r = p[2], *g = p[1], *b = p[0];
            return;
        default:
            *r = p[0], *g = p[1], *b = p[2];
            return;
    }
}

}  // namespace

int RawPicture::bytesPerPixel() const {
    switch (format) {
        case kRgba8888:
        case kRgbx8888:
        case kBgra8888: return 4;
        case kRgb888: return 3;
        case kRgb565: return 2;
        default: return 0;
    }
}

bool parseScreencap(const std::string& bytes, RawPicture* picture) {
    if (bytes.size() < 12) return false;
    RawPicture p;
    const uint32_t w = word(bytes, 0), h = word(bytes, 4);
    p.format = static_cast<int>(word(bytes, 8));
    if (w == 0 || h == 0 || w > 16384 || h > 16384 || p.bytesPerPixel() == 0) return false;
    p.width = static_cast<int>(w);
    p.height = static_cast<int>(h);
    const size_t size = static_cast<size_t>(w) * h * p.bytesPerPixel();
    // From Android 8 a colour-space word follows the format.
    size_t header = bytes.size() == 12 + size ? 12 : 16;
    if (bytes.size() < header + size) return false;
    p.pixels = reinterpret_cast<const uint8_t*>(bytes.data()) + header;
    *picture = p;
    return true;
}

void pictureToI420(const RawPicture& pic, int factor, std::vector<uint8_t>* i420, int* width, int* height) {
    factor = std::max(1, factor);
    const int w = (pic.width / factor) & ~1, h = (pic.height / factor) & ~1;
    *width = w;
    *height = h;
    i420->resize(static_cast<size_t>(w) * h * 3 / 2);
    if (w <= 0 || h <= 0) return;
    uint8_t* yPlane = i420->data();
    uint8_t* uPlane = yPlane + static_cast<size_t>(w) * h;
    uint8_t* vPlane = uPlane + static_cast<size_t>(w / 2) * (h / 2);
    const int bpp = pic.bytesPerPixel();
    const int area = factor * factor;
    std::vector<int> rgb(static_cast<size_t>(w) * 3 * 2);  // two rows, for the chroma pairs
    for (int oy = 0; oy < h; ++oy) {
        int* row = &rgb[static_cast<size_t>(oy & 1) * w * 3];
        const int* thisRow = row;
        for (int ox = 0; ox < w; ++ox) {
            int sr = 0, sg = 0, sb = 0;
            for (int dy = 0; dy < factor; ++dy) {
                const uint8_t* p = pic.pixels +
                                   (static_cast<size_t>(oy * factor + dy) * pic.width + static_cast<size_t>(ox) * factor) * bpp;
                for (int dx = 0; dx < factor; ++dx, p += bpp) {
                    int r, g, b;
                    rgbAt(pic, p, &r, &g, &b);
                    sr += r, sg += g, sb += b;
                }
            }
            const int r = sr / area, g = sg / area, b = sb / area;
            row[ox * 3] = r, row[ox * 3 + 1] = g, row[ox * 3 + 2] = b;
            yPlane[static_cast<size_t>(oy) * w + ox] = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        }
        if (oy & 1) {
            const int* above = &rgb[0];
            for (int cx = 0; cx < w / 2; ++cx) {
                int r = 0, g = 0, b = 0;
                for (const int* q : {above + cx * 6, above + cx * 6 + 3, thisRow + cx * 6, thisRow + cx * 6 + 3})
                    r += q[0], g += q[1], b += q[2];
                r /= 4, g /= 4, b /= 4;
                const size_t at = static_cast<size_t>(oy / 2) * (w / 2) + cx;
                uPlane[at] = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
                vPlane[at] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
            }
        }
    }
}

ScreenEncoder::~ScreenEncoder() {
    if (encoder_) x264_encoder_close(encoder_);
}

bool ScreenEncoder::open(int width, int height, int fps, std::string* error) {
    if (width < 2 || height < 2 || (width & 1) || (height & 1)) {
        *error = "picture size " + std::to_string(width) + "x" + std::to_string(height) + " cannot be encoded";
        return false;
    }
    x264_param_t param;
    if (x264_param_default_preset(&param, "superfast", "zerolatency") < 0) {
        *error = "x264 does not know its presets";
        return false;
    }
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = static_cast<uint32_t>(fps);
    param.i_fps_den = 1;
    param.i_keyint_max = fps * 10;
    param.i_threads = 1;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_log_level = X264_LOG_ERROR;
    if (x264_param_apply_profile(&param, "baseline") < 0) {
        *error = "x264 refused the baseline profile";
        return false;
    }
    encoder_ = x264_encoder_open(&param);
    if (!encoder_) {
        *error = "x264 could not open an encoder for " + std::to_string(width) + "x" + std::to_string(height);
        return false;
    }
    width_ = width;
    height_ = height;
    return true;
}

bool ScreenEncoder::encode(const uint8_t* i420, std::vector<uint8_t>* unit, bool* keyframe, std::string* error) {
    unit->clear();
    *keyframe = false;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = const_cast<uint8_t*>(i420);
    in.img.plane[1] = in.img.plane[0] + static_cast<size_t>(width_) * height_;
    in.img.plane[2] = in.img.plane[1] + static_cast<size_t>(width_ / 2) * (height_ / 2);
    in.img.i_stride[0] = width_;
    in.img.i_stride[1] = in.img.i_stride[2] = width_ / 2;
    in.i_pts = pts_++;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0) {
        *error = "x264 failed to encode a picture";
        return false;
    }
    if (size > 0) {
        unit->assign(nals[0].p_payload, nals[0].p_payload + size);  // x264 lays one picture's units out back to back
        *keyframe = out.b_keyframe != 0;
    }
    return true;
}

}  // namespace zv::agent
