#pragma once
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace zv {

// Captures the root window of one X display. Uses a shared-memory image (MIT-SHM) when the
// server offers it and accepts our segment, otherwise a plain XGetImage per capture. Pixels are
// handed out as 32-bit B, G, R, X rows; other server formats are converted.
class XScreenCapture {
  public:
    XScreenCapture() = default;
    ~XScreenCapture();
    XScreenCapture(const XScreenCapture&) = delete;
    XScreenCapture& operator=(const XScreenCapture&) = delete;

    bool open(const std::string& displayName, std::string* error);
    void close();

    int width() const { return width_; }
    int height() const { return height_; }
    bool usesShm() const { return shmImage_ != nullptr; }

    // The pixels stay valid until the next capture or close.
    bool capture(const uint8_t** pixels, int* stride, std::string* error);

  private:
    bool attachShm();
    void detachShm();
    bool deliver(XImage* image, const uint8_t** pixels, int* stride);

    Display* display_ = nullptr;
    Window root_ = 0;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    int width_ = 0;
    int height_ = 0;
    XImage* shmImage_ = nullptr;
    XShmSegmentInfo shm_{};
    XImage* plainImage_ = nullptr;
    std::vector<uint8_t> converted_;
    std::atomic<bool> broken_{false};
};

}  // namespace zv
