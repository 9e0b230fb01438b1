/*
 * Grabs the whole root window and hands out a pointer to its pixels, through shared memory where
 * that works and through XGetImage otherwise. open() reads the screen's size and visual once and
 * tries to attach a segment; capture() then picks the route by whether shmImage_ is set, and can
 * drop from shared memory to plain images in the middle of a session. Both routes end in
 * deliver(), which passes the image's own memory on or converts it into converted_. broken_, set
 * when the connection fails, stops further requests.
 */
#include "tests/peers/xscreen/XScreenCapture.h"

#include <X11/Xutil.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>

#include "tests/peers/xscreen/XErrorTrap.h"

namespace zv {

namespace {

// Position and width of a colour mask, to scale any channel to 8 bits.
struct Channel {
    // For the mask 0x07e0, shift becomes 5 and bits 6. A zero mask has to return early, because
    // the first loop would never find a set bit.
    int shift = 0;
    int bits = 0;
    explicit Channel(unsigned long mask) {
        if (!mask) return;
        while (!(mask & 1)) {
            mask >>= 1;
            ++shift;
        }
        while (mask & 1) {
            mask >>= 1;
            ++bits;
        }
    }
    uint8_t get(unsigned long pixel) const {
        if (bits == 0) return 0;
        unsigned long v = (pixel >> shift) & ((1ul << bits) - 1);
        // Wide channels lose their low bits: the 10-bit value 1023 becomes 1023 >> 2 = 255. Narrow
        // ones are stretched so that full stays full: the 6-bit value 63 gives 63 * 255 / 63 =
        // 255, and 32 gives 129.
        return bits >= 8 ? static_cast<uint8_t>(v >> (bits - 8))
                         : static_cast<uint8_t>(v * 255 / ((1ul << bits) - 1));
    }
};

// With these masks and the low byte first, a pixel 0xRRGGBB already lies in memory as B, G, R and
// a spare byte, so no conversion is needed.
bool isBgrx(const XImage* image) {
    return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
           image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

}  // namespace

XScreenCapture::~XScreenCapture() { close(); }

bool XScreenCapture::open(const std::string& displayName, std::string* error) {
    close();
    display_ = XErrorTrap::open(displayName, &broken_, error);
    if (!display_) return false;
    int screen = DefaultScreen(display_);
    root_ = RootWindow(display_, screen);
    visual_ = DefaultVisual(display_, screen);
    depth_ = DefaultDepth(display_, screen);
    width_ = DisplayWidth(display_, screen);
    height_ = DisplayHeight(display_, screen);
    if (visual_->c_class != TrueColor && visual_->c_class != DirectColor) {
        *error = "display \"" + displayName + "\" has no true-colour visual";
        close();
        return false;
    }
    // The result can be ignored: on failure shmImage_ is null, which makes capture() use
    // XGetImage.
    attachShm();
    return true;
}

bool XScreenCapture::attachShm() {
    if (!XShmQueryExtension(display_)) return false;
    shmImage_ = XShmCreateImage(display_, visual_, depth_, ZPixmap, nullptr, &shm_, width_, height_);
    if (!shmImage_) return false;
    // Sized from the image's own row length, which may include padding, and not from width times
    // depth.
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(shmImage_->bytes_per_line) * shmImage_->height,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
        XDestroyImage(shmImage_);
        shmImage_ = nullptr;
        return false;
    }
    shm_.shmaddr = shmImage_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    shm_.readOnly = False;
    bool ok = shm_.shmaddr != reinterpret_cast<char*>(-1);
    if (ok) {
        // Empties the slot, so that the take() after the sync reports the attach alone.
        XErrorTrap::take();
        ok = XShmAttach(display_, &shm_);
        // XShmAttach only queues a request. The round trip brings back any refusal, and makes sure
        // the server has handled the attach before the segment is marked for removal.
        XSync(display_, False);
        ok = ok && XErrorTrap::take() == 0 && !broken_;
    }
    // Marked for removal now, so the segment goes away with the last detach even if the
    // agent is killed.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!ok) {
        if (shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        // XDestroyImage frees the data it finds, and this memory came from shmat and not from
        // malloc, so the pointer is cleared first.
        shmImage_->data = nullptr;
        XDestroyImage(shmImage_);
        shmImage_ = nullptr;
        return false;
    }
    return true;
}

void XScreenCapture::detachShm() {
    if (!shmImage_) return;
    // The server is asked to detach only over a live connection; the local mapping below is
    // released either way.
    if (!broken_) {
        XShmDetach(display_, &shm_);
        XSync(display_, False);
    }
    shmdt(shm_.shmaddr);
    shmImage_->data = nullptr;
    XDestroyImage(shmImage_);
    shmImage_ = nullptr;
}

void XScreenCapture::close() {
    if (!display_) return;
    // Images and segment go before the connection, since detaching still needs display_.
    detachShm();
    if (plainImage_) {
        XDestroyImage(plainImage_);
        plainImage_ = nullptr;
    }
    XCloseDisplay(display_);
    display_ = nullptr;
}

bool XScreenCapture::capture(const uint8_t** pixels, int* stride, std::string* error) {
    if (!display_ || broken_) {
        *error = "the display connection is lost";
        return false;
    }
    if (shmImage_) {
        XErrorTrap::take();
        if (XShmGetImage(display_, root_, shmImage_, 0, 0, AllPlanes) && XErrorTrap::take() == 0 && !broken_)
            return deliver(shmImage_, pixels, stride);
        if (broken_) {
            *error = "the display connection is lost";
            return false;
        }
        // The server stopped serving the segment: go on without it.
        detachShm();
    }
    // The previous plain image is kept until here because the caller may still be reading its
    // pixels.
    if (plainImage_) {
        XDestroyImage(plainImage_);
        plainImage_ = nullptr;
    }
    XErrorTrap::take();
    plainImage_ = XGetImage(display_, root_, 0, 0, width_, height_, AllPlanes, ZPixmap);
    XErrorTrap::take();
    if (!plainImage_ || broken_) {
        *error = broken_ ? "the display connection is lost" : "the server refused to give the screen image";
        return false;
    }
    return deliver(plainImage_, pixels, stride);
}

bool XScreenCapture::deliver(XImage* image, const uint8_t** pixels, int* stride) {
    if (isBgrx(image)) {
        *pixels = reinterpret_cast<const uint8_t*>(image->data);
        *stride = image->bytes_per_line;
        return true;
    }
    // Any other true-colour layout: slow, but correct.
    converted_.resize(static_cast<size_t>(width_) * height_ * 4);
    Channel r(image->red_mask), g(image->green_mask), b(image->blue_mask);
    uint8_t* out = converted_.data();
    for (int y = 0; y < height_; ++y) {
        for (int x = 0; x < width_; ++x) {
            // XGetPixel deals with the image's byte order and pixel size, leaving only the masks
            // to be applied.
            unsigned long p = XGetPixel(image, x, y);
            *out++ = b.get(p);
            *out++ = g.get(p);
            *out++ = r.get(p);
            *out++ = 0xff;
        }
    }
    *pixels = converted_.data();
    *stride = width_ * 4;
    return true;
}

}  // namespace zv
