#pragma once
// A phone-like screen and its stream, for the benchmarks: what a phone's own encoder sends while
// someone scrolls a feed of cards with text under a video that plays at the top of the screen.
//
// The screen (sizes in density-independent points, a phone being 360 of them wide): a status
// bar with a clock, a 16:9 video playing at 30 pictures a second (moving shapes over a moving
// pattern with film grain), a list of cards (avatar, a bold title, two or three lines of text,
// some with a picture) that scrolls in flings that slow down and never quite stop, and a
// navigation bar. Every picture of the stream therefore differs from the one before.
#include <cstdint>
#include <string>
#include <vector>

namespace zvbench {

using Bytes = std::vector<uint8_t>;

// Draws the screen at `seconds` into `picture` (width x height x 4 bytes, R, G, B, 255).
void drawPhoneScreen(Bytes& picture, int width, int height, double seconds);

struct PhoneStreamOptions {
    int width = 1080;
    int height = 2340;
    double fps = 60;
    int frames = 600;
    // A phone's hardware encoder at a rate that USB 2 carries with room to spare.
    int bitRate = 8'000'000;
};

// The access units of the screen's stream (Annex-B, one a picture; parameter sets before the
// first, which is the only keyframe), encoded by x264 as a phone's encoder would: constant bit
// rate, no B-frames, one slice a picture. Empty when the encoder cannot be opened.
std::vector<Bytes> encodePhoneStream(const PhoneStreamOptions& options);

// Writes units as the replaying agent reads them: each a 4-byte little-endian length and its
// bytes. False when the file cannot be written.
bool writeUnits(const std::string& path, const std::vector<Bytes>& units);

}  // namespace zvbench
