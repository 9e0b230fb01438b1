// The exported table of one agent library. Built once per library with KAVRID_MODULE_LEVEL set to
// the level in the library's name (0 for kavrid.so).
#include "agent/KavridModule.h"

#include <cstdio>
#include <string>

#include "agent/XScreenCapture.h"
#include "agent/XTestInput.h"

#ifndef KAVRID_MODULE_LEVEL
#define KAVRID_MODULE_LEVEL 0
#endif

// Capture and input each open the display for themselves; deleting this struct ends both.
struct KavridScreen {
    zv::XScreenCapture capture;
    zv::XTestInput input;
};

namespace {

// A null or zero-sized buffer is left alone. A long message is cut but still terminated: a size of
// 8 keeps 7 characters.
void copyError(const std::string& message, char* err, size_t errSize) {
    if (err && errSize) std::snprintf(err, errSize, "%s", message.c_str());
}

// A null display name is passed on as an empty string. If either half fails to open, the caller
// gets null and the reason; otherwise it owns the screen until closeScreen().
KavridScreen* openScreen(const char* display, char* err, size_t errSize) {
    auto* screen = new KavridScreen;
    std::string error;
    if (!screen->capture.open(display ? display : "", &error) ||
        !screen->input.open(display ? display : "", &error)) {
        copyError(error, err, errSize);
        delete screen;
        return nullptr;
    }
    return screen;
}

void closeScreen(KavridScreen* screen) { delete screen; }

int screenWidth(const KavridScreen* screen) { return screen->capture.width(); }

int screenHeight(const KavridScreen* screen) { return screen->capture.height(); }

// Returns 1 on success and 0 on failure; err is written only on failure.
int captureScreen(KavridScreen* screen, const uint8_t** pixels, int* stride, char* err, size_t errSize) {
    std::string error;
    if (screen->capture.capture(pixels, stride, &error)) return 1;
    copyError(error, err, errSize);
    return 0;
}

int performInput(KavridScreen* screen, int32_t type, int32_t x, int32_t y) {
    return screen->input.perform(type, x, y);
}

#define KAVRID_STR2(x) #x
// The extra step expands the argument first, giving "0" and not the macro's name.
#define KAVRID_STR(x) KAVRID_STR2(x)

// Filled by position, so the order must match KavridModuleApi.
const KavridModuleApi kApi = {
    KAVRID_MODULE_ABI,
    KAVRID_MODULE_LEVEL,
    "X11 screen (XShm capture, XGetImage fallback, XTest input), level " KAVRID_STR(KAVRID_MODULE_LEVEL),
    openScreen,
    closeScreen,
    screenWidth,
    screenHeight,
    captureScreen,
    performInput,
};

}  // namespace

// The table is static: callers must not free it.
extern "C" __attribute__((visibility("default"))) const KavridModuleApi* kavrid_module(void) { return &kApi; }
