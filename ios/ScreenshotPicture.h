#pragma once
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <string>

namespace zv {

// Turns the bytes of one screenshot, as a device's screenshot service sends them (PNG, or TIFF
// on older devices), into the picture a phone window shows. Meant for a worker thread: the size
// is read first and a picture larger than any device's screen is refused before anything is
// allocated for it; damaged data is refused with the reason, and the decoders' own complaints
// never reach the terminal: they come back in the result, for the caller's log. Stateless; any thread.
class ScreenshotPicture {
  public:
    // No iOS device has a screen side above 2752 pixels.
    static constexpr int kMaxSide = 3072;

    struct Decoded {
        QImage picture;       // the whole picture; null when refused
        QImage shown;         // the picture scaled down to fit the place it is shown in
        std::string problem;  // why there is no picture
        std::string warning;  // what the decoder noted about a picture it read all the same
    };
    // `fitIn`: the size, in pixels, of the place the picture is shown in; the shown picture
    // keeps its proportions and is never enlarged. An empty size leaves it whole.
    static Decoded decode(const QByteArray& data, const QSize& fitIn);
};

}  // namespace zv
