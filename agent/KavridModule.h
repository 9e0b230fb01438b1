#pragma once
// The interface between the agent program (kavrid) and its libraries (kavrid.so, kavrid16.so,
// kavrid17.so, kavrid20.so, kavrid23.so on the phone; kavmod*.zrv among the application's
// resources). A library exports one C function, kavrid_module(), that returns a table of plain C
// functions, so the program and the library share no C++ types across the boundary.
//
// The libraries hold the screen side of the agent: capturing the display and performing input.
// All five carry the same X11 backend (XShm capture with an XGetImage fallback, XTest input);
// the level libraries differ only in the level they report.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KAVRID_MODULE_ABI 1
#define KAVRID_MODULE_SYMBOL "kavrid_module"

// Input packet types understood by the agent (type, x, y of the 12-byte input packet).
enum KavridInputType {
    KAVRID_INPUT_HOME = 1,
    KAVRID_INPUT_BACK = 2,
    KAVRID_INPUT_MENU = 3,
    KAVRID_INPUT_POWER = 13,
    KAVRID_INPUT_CHAR = 21,  // x = UTF-16 code unit
    KAVRID_INPUT_KEY = 22,   // x = Windows virtual-key code; 38 and 40 also stand for the wheel
    KAVRID_INPUT_MOUSE_MOVE = 512,
    KAVRID_INPUT_MOUSE_DOWN = 513,
    KAVRID_INPUT_MOUSE_UP = 514,
};

// What an input packet came to.
enum KavridInputResult {
    KAVRID_INPUT_DONE = 0,
    KAVRID_INPUT_UNKNOWN_TYPE = 1,  // a type the agent does not know (rotation and the like)
    KAVRID_INPUT_UNKNOWN_CODE = 2,  // a known type with a key or character code that maps to nothing
    KAVRID_INPUT_FAILED = 3,        // the display refused or has gone away
};

typedef struct KavridScreen KavridScreen;

typedef struct KavridModuleApi {
    int abi;                  // KAVRID_MODULE_ABI
    int level;                // 0 for kavrid.so, else the number in the library's name
    const char* description;  // one line for the agent's start-up message

    // Opens the display by name for capture and input; NULL on failure with a message in err.
    KavridScreen* (*open)(const char* display, char* err, size_t errSize);
    void (*close)(KavridScreen* screen);
    int (*width)(const KavridScreen* screen);
    int (*height)(const KavridScreen* screen);
    // Captures the whole screen as rows of 32-bit pixels with the bytes B, G, R, X. The pixels
    // stay valid until the next capture or the close. Returns 0 on failure with a message in err.
    // Called from one thread at a time.
    int (*capture)(KavridScreen* screen, const uint8_t** pixels, int* stride, char* err, size_t errSize);
    // Performs one input packet (a KavridInputResult). May be called from another thread than
    // capture, never from two threads at once.
    int (*input)(KavridScreen* screen, int32_t type, int32_t x, int32_t y);
} KavridModuleApi;

typedef const KavridModuleApi* (*KavridModuleEntry)(void);

#ifdef __cplusplus
}
#endif
