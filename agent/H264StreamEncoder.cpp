/*
 * Compresses screen pictures one at a time: open() fixes the picture size and makes the encoder
 * and the conversion buffer, then each encode() call converts its picture into that buffer and
 * hands it to x264. A successful open() must come before the first encode(), which uses encoder
 * and buffer unchecked. The buffer and the picture counter carry over between calls without a
 * lock, so one thread at a time may encode.
 */
#include "agent/H264StreamEncoder.h"

#include <libyuv.h>
#include <x264.h>

#include <cstring>

namespace zv {

// encoder_ is still null when open() was never called or failed.
H264StreamEncoder::~H264StreamEncoder() {
    if (encoder_) x264_encoder_close(encoder_);
}

bool H264StreamEncoder::open(int width, int height, int fps, std::string* error) {
    if (width < 2 || height < 2 || (width & 1) || (height & 1)) {
        *error =
            "picture size " + std::to_string(width) + "x" + std::to_string(height) + " cannot be encoded";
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
    // At most five seconds' worth of pictures lie between key frames: 75 at 15 fps.
    param.i_keyint_max = fps * 5;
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
    // One full-size plane and two of a quarter: 1280x720 takes 921600 + 2 * 230400 = 1382400
    // bytes.
    yuv_.resize(static_cast<size_t>(width) * height * 3 / 2);
    return true;
}

bool H264StreamEncoder::encode(const uint8_t* bgrx, int stride, std::vector<uint8_t>* accessUnit,
                               bool* keyframe, std::string* error) {
    accessUnit->clear();
    *keyframe = false;
    uint8_t* y = yuv_.data();
    uint8_t* u = y + static_cast<size_t>(width_) * height_;
    uint8_t* v = u + static_cast<size_t>(width_ / 2) * (height_ / 2);
    // libyuv's "ARGB" is the 32-bit word A R G B, that is the bytes B, G, R, A in memory.
    if (libyuv::ARGBToI420(bgrx, stride, y, width_, u, width_ / 2, v, width_ / 2, width_, height_) != 0) {
        *error = "colour conversion failed";
        return false;
    }
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = y;
    in.img.plane[1] = u;
    in.img.plane[2] = v;
    in.img.i_stride[0] = width_;
    in.img.i_stride[1] = width_ / 2;
    in.img.i_stride[2] = width_ / 2;
    // Timestamps must rise from picture to picture. A failed conversion returns before this line
    // and uses up no number.
    in.i_pts = pts_++;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (size < 0) {
        *error = "x264 failed to encode a picture";
        return false;
    }
    // A size of 0 is a success that leaves the access unit empty. The bytes are copied because
    // x264 owns them and may reuse them at the next call.
    if (size > 0) {
        // x264 lays the units of one picture out back to back.
        accessUnit->assign(nals[0].p_payload, nals[0].p_payload + size);
        *keyframe = out.b_keyframe != 0;
    }
    return true;
}

}  // namespace zv
