// The agent's own logic, without a phone: cutting the recorder's stream into access units, reading
// what the phone's tools print, mapping the video onto a turned display and its touch panel, the
// touch device's records, and the calls of the phone's input tool.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include "agent/AccessUnitSplitter.h"
#include "agent/AgentProtocol.h"
#include "agent/InputRouter.h"
#include "agent/InputTool.h"
#include "agent/LiveInjector.h"
#include "agent/PhoneFacts.h"
#include "agent/ScreenEncoder.h"
#include "agent/SocketOwner.h"
#include "agent/Touchscreen.h"
#include "agent/VideoSources.h"
#include "tests/support/TestSupport.h"

namespace zv::agent {
namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit: start code (4 bytes when long), header byte, then the body.
Bytes nal(int type, Bytes body = {0x88, 0x11}, bool longStart = true) {
    Bytes b = longStart ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    b.push_back(static_cast<uint8_t>(0x60 | type));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}
// A slice; the first of its picture when first_mb_in_slice is 0 (its first bit set).
Bytes slice(int type, bool first) { return nal(type, {static_cast<uint8_t>(first ? 0x88 : 0x40), 0x22, 0x33}); }
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

struct Collected {
    std::vector<Bytes> units;
    std::vector<bool> keyframes;
    AccessUnitSplitter::Sink sink() {
        return [this](const uint8_t* d, size_t n, bool key) {
            units.emplace_back(d, d + n);
            keyframes.push_back(key);
        };
    }
};

TEST(AccessUnitSplitter, CutsAtTheNextPicturesFirstUnitAndHandsAPausedPictureOver) {
    const Bytes sps = nal(7), pps = nal(8), idr = slice(5, true), p1 = slice(1, true), p1b = slice(1, false),
                p2 = slice(1, true), aud = nal(9, {0xF0});
    const Bytes stream = join({sps, pps, idr, p1, p1b, aud, p2});
    // Whatever the reads' sizes, the same units come out.
    for (size_t chunk : {stream.size(), size_t{1}, size_t{3}, size_t{7}}) {
        SCOPED_TRACE(chunk);
        AccessUnitSplitter splitter;
        Collected got;
        for (size_t at = 0; at < stream.size(); at += chunk)
            splitter.feed(stream.data() + at, std::min(chunk, stream.size() - at), got.sink());
        ASSERT_EQ(got.units.size(), 2u);
        EXPECT_EQ(got.units[0], join({sps, pps, idr}));
        EXPECT_TRUE(got.keyframes[0]);
        EXPECT_EQ(got.units[1], join({p1, p1b}));  // a picture's second slice stays with it
        EXPECT_FALSE(got.keyframes[1]);
        // The delimiter opened the last unit; the writer paused: it is handed over whole.
        EXPECT_TRUE(splitter.holdsPicture());
        EXPECT_TRUE(splitter.flush(got.sink()));
        ASSERT_EQ(got.units.size(), 3u);
        EXPECT_EQ(got.units[2], join({aud, p2}));
        EXPECT_EQ(splitter.tornCount(), 0u);
    }
}

TEST(AccessUnitSplitter, KeepsParameterSetsForTheirPictureAndCountsATornPicture) {
    AccessUnitSplitter splitter;
    Collected got;
    // Garbage before the first start code is dropped; parameter sets alone are no picture.
    const Bytes head = join({Bytes{0x42, 0x42}, nal(7), nal(8)});
    splitter.feed(head.data(), head.size(), got.sink());
    EXPECT_FALSE(splitter.flush(got.sink()));
    EXPECT_TRUE(got.units.empty());
    const Bytes idr = slice(5, true);
    splitter.feed(idr.data(), idr.size(), got.sink());
    ASSERT_TRUE(splitter.flush(got.sink()));
    EXPECT_EQ(got.units[0], join({nal(7), nal(8), idr}));
    // The writer had only stalled: the rest of that picture arrives. It is dropped up to the next
    // unit and counted.
    const Bytes rest = join({Bytes{0x99, 0x98, 0x97}, slice(1, true)});
    splitter.feed(rest.data(), rest.size(), got.sink());
    EXPECT_EQ(splitter.tornCount(), 1u);
    ASSERT_TRUE(splitter.flush(got.sink()));
    EXPECT_EQ(got.units.back(), slice(1, true));
}

// The recorder's C library writes a buffer in pieces of its buffer's size and the rest at the
// flush: a picture is whole once the bytes since its buffer began are not a whole number of
// pieces; until then, whatever the pause, it may be waiting for more.
TEST(AccessUnitSplitter, TellsAWholePictureFromOneBetweenTwoPiecesOfItsWriter) {
    constexpr size_t kPiece = 64;
    using Pending = AccessUnitSplitter::Pending;
    // A picture of `size` bytes (start code and header included) after `head`.
    auto picture = [](size_t size, bool key) {
        Bytes p = slice(key ? 5 : 1, true);
        p.resize(size, 0x55);
        return p;
    };
    struct Case {
        const char* name;
        Bytes head;         // parameter sets before the picture, in its unit
        size_t size;        // the picture's bytes
        size_t arrived;     // of the unit, so far
        Pending expected;
    };
    const Bytes params = join({nal(7), nal(8)});
    const std::vector<Case> cases = {
        {"only parameter sets", params, 0, params.size(), Pending::NoPicture},
        {"two pieces and the rest", {}, 2 * kPiece + 9, 2 * kPiece + 9, Pending::Whole},
        {"two pieces of more", {}, 2 * kPiece + 9, 2 * kPiece, Pending::Unsure},
        {"exactly two pieces", {}, 2 * kPiece, 2 * kPiece, Pending::Unsure},
        {"one short piece", {}, 20, 20, Pending::Whole},
        {"parameter sets and a picture", params, 3 * kPiece + 5, params.size() + 3 * kPiece + 5, Pending::Whole},
        // Counted from the parameter sets (left unflushed by the recorder) it is two pieces.
        {"a piece's worth with the parameter sets", params, 2 * kPiece - params.size(), 2 * kPiece, Pending::Unsure},
        // Counted from the picture (parameter sets flushed on their own) it is two pieces.
        {"a piece's worth without them", params, 2 * kPiece, params.size() + 2 * kPiece, Pending::Unsure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes unit = c.head;
        if (c.size) {
            const Bytes p = picture(c.size, true);
            unit.insert(unit.end(), p.begin(), p.end());
        }
        AccessUnitSplitter splitter;
        Collected got;
        // A picture before it, already complete once this unit begins.
        const Bytes before = picture(30, false);
        splitter.feed(before.data(), before.size(), got.sink());
        splitter.feed(unit.data(), c.arrived, got.sink());
        EXPECT_EQ(got.units.size(), 1u);
        EXPECT_EQ(splitter.pending(kPiece), c.expected);
        if (c.arrived < unit.size()) {
            splitter.feed(unit.data() + c.arrived, unit.size() - c.arrived, got.sink());
            EXPECT_EQ(splitter.pending(kPiece), Pending::Whole);
        }
    }
    // A start code whose header has not come yet: more is on its way.
    AccessUnitSplitter splitter;
    Collected got;
    const Bytes p = join({picture(20, true), Bytes{0, 0, 0, 1}});
    splitter.feed(p.data(), p.size(), got.sink());
    EXPECT_EQ(splitter.pending(kPiece), Pending::Unsure);
}

TEST(PhoneFacts, TakesTheRotationOfTheBuiltInDisplayAndTheRecordersLongestRun) {
    // A panel bound to no display is listed first with 0; the display's viewport says 1.
    const std::string unboundFirst =
        "  Device 0: virtio_input_multi_touch_7\n      SurfaceOrientation: 0\n"
        "  Device 1: touch\n      SurfaceOrientation: 1\n";
    EXPECT_EQ(parseRotation(unboundFirst), 1);
    EXPECT_EQ(parseRotation("    Viewport: displayId=0, orientation=3, logicalFrame=[0, 0, 2400, 1080]\n" + unboundFirst),
              3);
    EXPECT_EQ(parseRotation("      SurfaceOrientation: 0\n      SurfaceOrientation: 0\n"), 0);

    EXPECT_EQ(parseRecorderTimeLimit("--time-limit TIME\n    Set the maximum recording time, in seconds.  Default / "
                                     "maximum is 180.\n"),
              std::nullopt);
    EXPECT_EQ(parseRecorderTimeLimit("--time-limit TIME\n    Set the maximum recording time, in seconds.  Default is "
                                     "180. Set to 0\n    to remove the time limit.\n"),
              0);
    EXPECT_EQ(parseRecorderTimeLimit("    Default / maximum is 1800.\n"), 1800);
    EXPECT_EQ(parseRecorderTimeLimit("Unknown option '--help'\n"), std::nullopt);
}

TEST(PhoneFacts, ReadsWhatTheToolsPrint) {
    EXPECT_EQ(parseWmSize("Physical size: 1080x2400\n"), (Size{1080, 2400}));
    EXPECT_EQ(parseWmSize("Physical size: 1080x2400\r\nOverride size: 720x1600\r\n"), (Size{720, 1600}));
    EXPECT_FALSE(parseWmSize("/system/bin/sh: wm: not found\n"));
    EXPECT_FALSE(parseWmSize("Physical size: x\n"));

    EXPECT_EQ(parseRotation("  Device 2: touch\n      SurfaceOrientation: 1\n"), 1);
    EXPECT_EQ(parseRotation("SurfaceOrientation: ROTATION_270\n"), 3);
    EXPECT_EQ(parseRotation("    Viewport INTERNAL: displayId=0, uniqueId=local:1, port=1, orientation=2, "
                            "logicalFrame=[0, 0, 1080, 2400]\n"),
              2);
    // Another display's viewport says nothing of the phone's own.
    EXPECT_FALSE(parseRotation("Viewport EXTERNAL: displayId=2, orientation=1\n"));
    EXPECT_FALSE(parseRotation("SurfaceOrientation: 7\n"));
    EXPECT_FALSE(parseRotation(""));

    EXPECT_EQ(parseViewportSize("    Viewport INTERNAL: displayId=0, orientation=1, logicalFrame=[0, 0, 2400, 1080], "
                                "physicalFrame=[0, 0, 2400, 1080]\n"),
              (Size{2400, 1080}));
    EXPECT_FALSE(parseViewportSize("Viewport EXTERNAL: displayId=2, logicalFrame=[0, 0, 1920, 1080]\n"));
    EXPECT_FALSE(parseViewportSize("  SurfaceOrientation: 1\n"));
}

TEST(PhoneFacts, FindsTheTouchScreenInGeteventsListing) {
    const std::string listing =
        "add device 1: /dev/input/event0\n"
        "  name:     \"gpio-keys\"\n"
        "  events:\n"
        "    KEY (0001): 0072  0073  0074\n"
        "  input props:\n"
        "    <none>\n"
        "add device 2: /dev/input/event3\n"
        "  name:     \"touchpad\"\n"
        "  events:\n"
        "    ABS (0003): 0035  : value 0, min 0, max 99, fuzz 0, flat 0\n"
        "                0036  : value 0, min 0, max 99, fuzz 0, flat 0\n"
        "add device 3: /dev/input/event4\n"
        "  name:     \"sec_touchscreen\"\n"
        "  events:\n"
        "    KEY (0001): 014a \n"
        "    ABS (0003): 002f  : value 0, min 0, max 9, fuzz 0, flat 0, resolution 0\n"
        "                0030  : value 0, min 0, max 255, fuzz 0, flat 0, resolution 0\n"
        "                0035  : value 0, min 10, max 1089, fuzz 0, flat 0, resolution 0\n"
        "                0036  : value 0, min 0, max 2399, fuzz 0, flat 0, resolution 0\n"
        "                0039  : value 0, min 0, max 65535, fuzz 0, flat 0, resolution 0\n"
        "  input props:\n"
        "    INPUT_PROP_DIRECT\n";
    auto devices = parseGetevent(listing);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_FALSE(devices[0].isTouchscreen());
    auto touch = pickTouchscreen(devices);
    ASSERT_TRUE(touch);  // the direct device, not the touch pad listed first
    EXPECT_EQ(touch->path, "/dev/input/event4");
    EXPECT_EQ(touch->name, "sec_touchscreen");
    EXPECT_EQ(touch->x.min, 10);
    EXPECT_EQ(touch->x.max, 1089);
    EXPECT_EQ(touch->y.max, 2399);
    EXPECT_TRUE(touch->slot.present);
    EXPECT_TRUE(touch->touchMajor.present);
    EXPECT_FALSE(touch->pressure.present);
    EXPECT_TRUE(touch->btnTouch);
    EXPECT_TRUE(touch->direct);
    EXPECT_FALSE(pickTouchscreen(parseGetevent("add device 1: /dev/input/event0\n  name: \"keys\"\n")));
}

// A panel that reports touches, as getevent lists one.
std::string panel(int number, const std::string& name, const std::string& props = "INPUT_PROP_DIRECT") {
    return "add device " + std::to_string(number) + ": /dev/input/event" + std::to_string(number) + "\n  name:     \"" +
           name +
           "\"\n  events:\n    KEY (0001): 014a\n"
           "    ABS (0003): 002f  : value 0, min 0, max 9, fuzz 0, flat 0, resolution 0\n"
           "                0035  : value 0, min 0, max 1079, fuzz 0, flat 0, resolution 0\n"
           "                0036  : value 0, min 0, max 2339, fuzz 0, flat 0, resolution 0\n"
           "  input props:\n    " + props + "\n";
}

TEST(PhoneFacts, PicksThePanelOfTheBuiltInDisplayNotAWatchOrAnotherDisplaysPanel) {
    // dumpsys input of Android 10 and later, and of older versions: the device sections name
    // the viewport each device drives.
    const std::string dumpsys10 =
        "Input Reader State:\n"
        "  Device 5: HUAWEI WATCH touch\n"
        "    Touch Input Mapper (mode=DIRECT):\n"
        "      Viewport EXTERNAL: displayId=2, uniqueId=x, port=2, orientation=0, isActive=[1]\n"
        "  Device 6: virtio_input_multi_touch_2\n"
        "    Touch Input Mapper (mode=DIRECT):\n"
        "      Viewport INTERNAL: displayId=0, uniqueId=local:0, orientation=0, isActive=[0]\n"
        "  Device 3: sec_touchscreen\n"
        "    Touch Input Mapper (mode=DIRECT):\n"
        "      Viewport INTERNAL: displayId=0, uniqueId=local:0, port=0, orientation=1, "
        "logicalFrame=[0, 0, 2340, 1080], isActive=[1]\n"
        "      SurfaceOrientation: 1\n"
        "  Configuration:\n"
        "    Viewport INTERNAL: displayId=0, uniqueId=local:0, port=0, orientation=1\n";
    EXPECT_EQ(parseBuiltInTouchNames(dumpsys10), std::vector<std::string>{"sec_touchscreen"});
    const std::string dumpsys9 =
        "  Device 2: synaptics_dsx\n    Touch Input Mapper:\n"
        "      Viewport: displayId=0, orientation=0, logicalFrame=[0, 0, 1080, 1920]\n";
    EXPECT_EQ(parseBuiltInTouchNames(dumpsys9), std::vector<std::string>{"synaptics_dsx"});
    EXPECT_TRUE(parseBuiltInTouchNames("    Viewport: displayId=0, orientation=0\n").empty());

    struct Case {
        const char* what;
        std::string listing;
        std::vector<std::string> builtIn;
        const char* expected;
    };
    const Case cases[] = {
        {"a paired watch listed first", panel(5, "HUAWEI WATCH touch") + panel(3, "sec_touchscreen"),
         {"sec_touchscreen"}, "sec_touchscreen"},
        {"an emulator's other panels first",
         panel(6, "virtio_input_multi_touch_2") + panel(7, "virtio_input_multi_touch_3") +
             panel(2, "virtio_input_multi_touch_1"),
         {"virtio_input_multi_touch_1"}, "virtio_input_multi_touch_1"},
        {"no viewport named: the direct device", panel(4, "touchpad", "<none>") + panel(3, "sec_touchscreen"), {},
         "sec_touchscreen"},
        {"no viewport named, none direct: the first", panel(4, "a", "<none>") + panel(3, "b", "<none>"), {}, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto touch = pickTouchscreen(parseGetevent(c.listing), c.builtIn);
        ASSERT_TRUE(touch);
        EXPECT_EQ(touch->name, c.expected);
    }
}

TEST(PhoneFacts, AnAxisOfTheWholeIntRangeIsUnusable) {
    const AbsAxis whole{INT_MIN, INT_MAX, true};
    EXPECT_EQ(whole.span(), 0);
    EXPECT_EQ(toAxis(500, 1080, whole), INT_MIN);
    EXPECT_EQ((AbsAxis{0, INT_MAX - 1, true}.span()), INT_MAX);
    EXPECT_EQ((AbsAxis{-1, INT_MAX - 1, true}.span()), 0);
    EXPECT_EQ((AbsAxis{0, 1079, true}.span()), 1080);
    auto devices = parseGetevent(
        "add device 1: /dev/input/event1\n  name:     \"odd\"\n  events:\n"
        "    ABS (0003): 0035  : value 0, min -2147483648, max 2147483647, fuzz 0, flat 0, resolution 0\n"
        "                0036  : value 0, min -2147483648, max 2147483647, fuzz 0, flat 0, resolution 0\n"
        "                003a  : value 0, min -2147483648, max 2147483647, fuzz 0, flat 0, resolution 0\n");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].x.min, INT_MIN);
    EXPECT_EQ(devices[0].x.max, INT_MAX);
    EXPECT_FALSE(devices[0].isTouchscreen());
    EXPECT_FALSE(pickTouchscreen(devices));
    // A usable panel whose pressure axis is such a range: a down writes a pressure within it.
    InputDevice d;
    d.x = {0, 1079, true};
    d.y = {0, 2339, true};
    d.pressure = whole;
    const auto records = Touchscreen::downRecords(d, 1, 10, 20);
    EXPECT_EQ(records.size(), 5u);
}

TEST(Touchscreen, WritesSingleTouchAxesInTheirOwnRanges) {
    InputDevice d;
    d.slot = {0, 9, true};
    d.x = {0, 1079, true};
    d.y = {0, 2339, true};
    d.singleX = {0, 4095, true};
    d.singleY = {100, 8291, true};
    using R = Touchscreen::Record;
    const auto down = Touchscreen::downRecords(d, 3, 540, 1170);
    EXPECT_NE(std::find(down.begin(), down.end(), R{EV_ABS, ABS_MT_POSITION_X, 540}), down.end());
    EXPECT_NE(std::find(down.begin(), down.end(), R{EV_ABS, ABS_X, 2048}), down.end());
    EXPECT_NE(std::find(down.begin(), down.end(), R{EV_ABS, ABS_Y, 100 + 4096}), down.end());
    const auto move = Touchscreen::moveRecords(d, 1079, 0);
    EXPECT_NE(std::find(move.begin(), move.end(), R{EV_ABS, ABS_X, 4092}), move.end());
    EXPECT_NE(std::find(move.begin(), move.end(), R{EV_ABS, ABS_Y, 100}), move.end());
}

TEST(PhoneFacts, MapsTheVideoOntoTheTurnedDisplayAndItsPanel) {
    // A 1080x2400 display; the video is half its size in every turn.
    struct Case {
        int rotation;
        Point video;
        Point natural;
    };
    const Case cases[] = {
        {0, {100, 200}, {200, 400}},
        {1, {100, 200}, {1080 - 400, 200}},   // turned a quarter: the panel's right edge is on top
        {2, {100, 200}, {1080 - 200, 2400 - 400}},
        {3, {100, 200}, {400, 2400 - 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rotation);
        DisplayGeometry d{{1080, 2400}, c.rotation};
        const Size video{d.logical().width / 2, d.logical().height / 2};
        Point n = logicalToNatural(d, videoToLogical(d, video, c.video));
        EXPECT_DOUBLE_EQ(n.x, c.natural.x);
        EXPECT_DOUBLE_EQ(n.y, c.natural.y);
    }
    AbsAxis axis{0, 4095, true};
    EXPECT_EQ(toAxis(0, 1080, axis), 0);
    EXPECT_EQ(toAxis(540, 1080, axis), 2048);
    EXPECT_EQ(toAxis(1080, 1080, axis), 4095);  // kept on the panel
    EXPECT_EQ(toAxis(-5, 1080, AbsAxis{10, 1089, true}), 10);

    EXPECT_EQ(recordingSize({1080, 2400}, 1920, 1080), (Size{864, 1920}));
    EXPECT_EQ(recordingSize({2400, 1080}, 1920, 1080), (Size{1920, 864}));
    EXPECT_EQ(recordingSize({720, 1280}, 1920, 1080), (Size{720, 1280}));
    EXPECT_EQ(recordingSize({1080, 2340}, 1280, 720), (Size{592, 1280}));
    EXPECT_EQ(recordingSize({1600, 2560}, 1920, 1080), (Size{1080, 1728}));
}

TEST(Touchscreen, WritesProtocolBWithSlotsAndProtocolAWithout) {
    InputDevice b;
    b.slot = {0, 9, true};
    b.x = {0, 1079, true};
    b.y = {0, 2399, true};
    b.pressure = {0, 255, true};
    b.btnTouch = true;
    using R = Touchscreen::Record;
    EXPECT_EQ(Touchscreen::downRecords(b, 7, 10, 20),
              (std::vector<R>{{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, 7}, {EV_ABS, ABS_MT_POSITION_X, 10},
                              {EV_ABS, ABS_MT_POSITION_Y, 20}, {EV_ABS, ABS_MT_PRESSURE, 64}, {EV_KEY, BTN_TOUCH, 1},
                              {EV_SYN, SYN_REPORT, 0}}));
    EXPECT_EQ(Touchscreen::upRecords(b), (std::vector<R>{{EV_ABS, ABS_MT_SLOT, 0}, {EV_ABS, ABS_MT_TRACKING_ID, -1},
                                                         {EV_KEY, BTN_TOUCH, 0}, {EV_SYN, SYN_REPORT, 0}}));
    InputDevice a = b;
    a.slot = {};
    a.pressure = {};
    EXPECT_EQ(Touchscreen::moveRecords(a, 11, 21),
              (std::vector<R>{{EV_ABS, ABS_MT_POSITION_X, 11}, {EV_ABS, ABS_MT_POSITION_Y, 21},
                              {EV_SYN, SYN_MT_REPORT, 0}, {EV_SYN, SYN_REPORT, 0}}));
    // An empty report lifts every finger.
    EXPECT_EQ(Touchscreen::upRecords(a),
              (std::vector<R>{{EV_SYN, SYN_MT_REPORT, 0}, {EV_KEY, BTN_TOUCH, 0}, {EV_SYN, SYN_REPORT, 0}}));
}

TEST(InputTool, CallsTakeTypedTextTogetherAndKeepItsCharactersAsTheyAre) {
    using Item = InputTool::Item;
    auto text = [](char c) {
        Item i{Item::Text};
        i.ch = c;
        return i;
    };
    std::deque<Item> queue = {Item{Item::Tap, 10, 20}, text('a'), text(' '), text('*'), text('%'), text('s'),
                              text('$'), Item{Item::Key, 66}, Item{Item::Swipe, 1, 2, 3, 4, 300}};
    std::vector<std::vector<std::string>> calls;
    while (!queue.empty()) calls.push_back(InputTool::nextCall(&queue));
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                         {"input", "tap", "10", "20"},
                         // "%s" is how the tool reads a space; a typed % then s go in two calls
                         {"input", "text", "a%s*%"},
                         {"input", "text", "s$"},
                         {"input", "keyevent", "66"},
                         {"input", "swipe", "1", "2", "3", "4", "300"}}));
    std::deque<Item> many(InputTool::kMaxTextPerCall + 5, text('x'));
    EXPECT_EQ(InputTool::nextCall(&many)[2].size(), InputTool::kMaxTextPerCall);
}

TEST(InputTool, AndroidFourOneToFourThreeTakeASwipeAsFourCoordinates) {
    using Item = InputTool::Item;
    for (int sdk : {16, 17, 18}) {
        std::deque<Item> queue = {Item{Item::Swipe, 1, 2, 3, 4, 300}};
        EXPECT_EQ(InputTool::nextCall(&queue, sdk), (std::vector<std::string>{"input", "swipe", "1", "2", "3", "4"}));
    }
    std::deque<Item> queue = {Item{Item::Swipe, 1, 2, 3, 4, 300}};
    EXPECT_EQ(InputTool::nextCall(&queue, 19).size(), 7u);
}

TEST(LiveInjector, WritesMonkeysScriptLinesAndCmdInputCalls) {
    using Item = LiveInjector::Item;
    using Lines = std::vector<std::string>;
    // Touches carry their gesture's number as their down time; the rest is monkey's own.
    EXPECT_EQ(LiveInjector::monkeyLines(Item::of(Item::Down, 10, 20), 7),
              Lines{"DispatchPointer(7,7,0,10,20,1.0,1.0,0,1.0,1.0,0,0)"});
    EXPECT_EQ(LiveInjector::monkeyLines(Item::of(Item::Move, 11, 21), 7),
              Lines{"DispatchPointer(7,7,2,11,21,1.0,1.0,0,1.0,1.0,0,0)"});
    EXPECT_EQ(LiveInjector::monkeyLines(Item::of(Item::Up, 12, 22), 7),
              Lines{"DispatchPointer(7,7,1,12,22,1.0,1.0,0,1.0,1.0,0,0)"});
    Item key = Item::of(Item::Key);
    key.code = 3;
    EXPECT_EQ(LiveInjector::monkeyLines(key, 7),
              (Lines{"DispatchKey(-1,-1,0,3,0,0,-1,0)", "DispatchKey(-1,-1,1,3,0,0,-1,0)"}));
    // Text as the virtual keyboard's keys, shifted where it takes shift; the script's own
    // separators (, and parentheses) are keys like any other.
    Item text = Item::of(Item::Text);
    text.text = "A b,(";
    EXPECT_EQ(LiveInjector::monkeyLines(text, 7),
              (Lines{"DispatchKey(-1,-1,0,29,0,65,-1,0)", "DispatchKey(-1,-1,1,29,0,65,-1,0)",
                     "DispatchKey(-1,-1,0,62,0,0,-1,0)", "DispatchKey(-1,-1,1,62,0,0,-1,0)",
                     "DispatchKey(-1,-1,0,30,0,0,-1,0)", "DispatchKey(-1,-1,1,30,0,0,-1,0)",
                     "DispatchKey(-1,-1,0,55,0,0,-1,0)", "DispatchKey(-1,-1,1,55,0,0,-1,0)",
                     "DispatchKey(-1,-1,0,16,0,65,-1,0)", "DispatchKey(-1,-1,1,16,0,65,-1,0)"}));
    // Every printable ASCII character has its key.
    for (char ch = 0x20; ch < 0x7f; ++ch) {
        int code = 0;
        bool shift = false;
        EXPECT_TRUE(LiveInjector::keyForCharacter(ch, &code, &shift)) << ch;
    }
    // A scroll: down, moves to its end, two more where it ended, up; one gesture.
    const Lines scroll = LiveInjector::monkeyLines(Item::of(Item::Scroll, 100, 500, 100, 200), 8);
    ASSERT_EQ(scroll.size(), 9u);
    EXPECT_EQ(scroll.front(), "DispatchPointer(8,8,0,100,500,1.0,1.0,0,1.0,1.0,0,0)");
    EXPECT_EQ(scroll[6], "DispatchPointer(8,8,2,100,200,1.0,1.0,0,1.0,1.0,0,0)");
    EXPECT_EQ(scroll.back(), "DispatchPointer(8,8,1,100,200,1.0,1.0,0,1.0,1.0,0,0)");
    // monkey goes on past crashes and timeouts, and from Android 10 on skips their reports.
    EXPECT_EQ(LiveInjector::monkeyArguments(28, "/f"),
              (Lines{"monkey", "-f", "/f", "--ignore-crashes", "--ignore-timeouts", "--ignore-security-exceptions", "1"}));
    const Lines ten = LiveInjector::monkeyArguments(29, "/f");
    ASSERT_EQ(ten.size(), 9u);
    EXPECT_EQ(ten[6], "--match-description");
    EXPECT_EQ(ten.back(), "1");

    using Calls = std::vector<std::vector<std::string>>;
    EXPECT_EQ(LiveInjector::cmdInputCalls(Item::of(Item::Down, 10, 20)),
              (Calls{{"cmd", "input", "motionevent", "DOWN", "10", "20"}}));
    text.text = "Hi \"you\" a\\\"b";
    EXPECT_EQ(LiveInjector::cmdInputCalls(text), (Calls{{"cmd", "input", "text", "Hi%s\"you\"%sa\\\"b"}}));
}

// A /proc/net/tcp line: the socket from local to remote (IPv4 words as the kernel prints them).
// inode 0: no process holds the socket any more (state st, e.g. 05 FIN_WAIT2 after its owner
// closed it).
std::string tcpLine(int sl, const char* local, const char* remote, unsigned uid, int inode = -1,
                    const char* st = "01") {
    char line[200];
    std::snprintf(line, sizeof(line),
                  "%4d: %s %s %s 00000000:00000000 00:00000000 00000000 %5u        0 %d 1 0000000000000000 20 4 30 10 -1\n",
                  sl, local, remote, st, uid, inode < 0 ? 1000 + sl : inode);
    return line;
}

TEST(SocketOwner, FindsTheUidOfThePeersSocket) {
    sockaddr_in agent{}, peer{};
    agent.sin_family = peer.sin_family = AF_INET;
    agent.sin_addr.s_addr = peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    agent.sin_port = htons(18858);  // 0x49AA
    peer.sin_port = htons(40000);   // 0x9C40
    // The words as this machine's kernel prints 127.0.0.1.
    char loop[16];
    uint32_t word;
    std::memcpy(&word, &agent.sin_addr, 4);
    std::snprintf(loop, sizeof(loop), "%08X", word);
    const std::string l = loop;
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const std::string tcp = header + tcpLine(0, (l + ":49AA").c_str(), "00000000:0000", 2000) +
                            tcpLine(1, (l + ":49AA").c_str(), (l + ":9C40").c_str(), 2000) +  // the agent's end
                            tcpLine(2, (l + ":9C40").c_str(), (l + ":49AA").c_str(), 10123);  // the peer's end
    auto* a = reinterpret_cast<const sockaddr*>(&agent);
    auto* p = reinterpret_cast<const sockaddr*>(&peer);
    EXPECT_EQ(socketOwner(tcp, p, a), 10123u);
    EXPECT_EQ(socketOwner(tcp, a, p), 2000u);
    EXPECT_FALSE(socketOwner(header, p, a));
    // A peer whose socket is IPv6, connected to the IPv4 loopback: an IPv4-mapped address in tcp6.
    uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    std::string m;
    for (int i = 0; i < 4; ++i) {
        uint32_t w;
        std::memcpy(&w, mapped + 4 * i, 4);
        char hex[9];
        std::snprintf(hex, sizeof(hex), "%08X", w);
        m += hex;
    }
    const std::string tcp6 = header + tcpLine(0, (m + ":9C40").c_str(), (m + ":49AA").c_str(), 2000);
    EXPECT_EQ(socketOwner(tcp6, p, a), 2000u);
    EXPECT_FALSE(socketOwner(header + "garbage line\n   3: 0100:zz\n", p, a));
    // A peer socket its owner already closed is listed with inode 0 and, by most kernels, uid 0
    // whoever owned it: its owner cannot be told (an agent run as root must not take it for
    // its own). A live socket of the same addresses after it is still found.
    const std::string closing = tcpLine(2, (l + ":9C40").c_str(), (l + ":49AA").c_str(), 0, 0, "05");
    EXPECT_FALSE(socketOwner(header + closing, p, a));
    EXPECT_FALSE(socketOwner(header + tcpLine(2, (l + ":9C40").c_str(), (l + ":49AA").c_str(), 10123, 0, "05"), p, a));
    EXPECT_EQ(socketOwner(header + closing + tcpLine(3, (l + ":9C40").c_str(), (l + ":49AA").c_str(), 10123), p, a),
              10123u);
}

// A recorder stands in for the phone's: a writer of two pictures, each exactly two pieces of a
// pipe's block (the unit's bytes counted from its first start code) and each in one write, the
// second just before the writer ends as `end` (Perl) says.
std::string writerOfWholePieces(const std::string& end) {
    const std::string dir = zvtest::makeTempDir("recorder-writer");
    int fds[2];
    struct stat pipeStat {};
    if (pipe(fds) != 0) return "";
    const size_t piece = fstat(fds[1], &pipeStat) == 0 ? static_cast<size_t>(pipeStat.st_blksize) : 4096;
    close(fds[0]), close(fds[1]);
    auto unit = [&](const std::string& name, Bytes bytes) {
        bytes.resize(2 * piece, 0x55);
        std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                 static_cast<std::streamsize>(bytes.size()));
    };
    unit("first", join({nal(7), nal(8), slice(5, true)}));
    unit("second", slice(1, true));
    // One process that writes and ends with nothing between (a shell would sleep in wait() for
    // its cat, which looks like a writer done with its picture).
    const std::string program = dir + "/screenrecord";
    std::ofstream(program) << "#!/usr/bin/perl\n"
                              "sub put { open(my $f, '<', shift) or die; local $/; my $b = <$f>; syswrite(STDOUT, $b); }\n"
                              "put('" << dir << "/first');\n"
                              "select(undef, undef, undef, 0.3);\n"
                              "put('" << dir << "/second');\n"
                           << end << ";\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return program;
}

// The recorder's C library flushes at its exit: a run that ends by itself just after a picture
// of a whole number of pieces gave that picture whole, and it is handed over; a run killed there
// (or crashing) may have been cut between two pieces, and the picture is left out: the next
// run's keyframe follows.
TEST(ScreenRecordSource, APictureOfWholePiecesIsHandedOverWhenItsWriterEndsByItselfNotWhenKilled) {
    struct Case {
        const char* name;
        const char* end;
        int secondType;  // of the second unit handed over
    };
    const std::vector<Case> cases = {
        {"ends by itself", "exit 0", 1},
        {"ends with an error", "exit 3", 1},
        {"killed", "kill('KILL', $$)", 7},
        {"crashes", "kill('SEGV', $$)", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenRecordSource source({64, 64}, 1000000, {}, writerOfWholePieces(c.end));
        std::string error;
        ASSERT_TRUE(source.start(&error)) << error;
        source.settle();
        std::vector<Bytes> got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (got.size() < 2 && std::chrono::steady_clock::now() < until) {
            Bytes unit;
            bool key = false;
            const VideoSource::Next next = source.next(500, &unit, &key);
            ASSERT_NE(next, VideoSource::Next::Failed);
            if (next == VideoSource::Next::Unit) got.push_back(unit);
        }
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0][4] & 0x1f, 7);
        EXPECT_EQ(got[1].size(), got[0].size());
        EXPECT_EQ(got[1][4] & 0x1f, c.secondType);
    }
}

// The input packet's bytes: little-endian type, x and y, decoded as they were encoded.
TEST(AgentProtocol, InputPacketsRoundTripInTheirTwelveBytes) {
    const InputPacket packets[] = {{kInputMouseDown, 100, 200}, {kInputKey, kKeyCodeDown, 0},
                                   {kInputChar, 0x4e2d, 0}, {kInputMouseMove, -1, 0x7fffffff}};
    for (const InputPacket& p : packets) EXPECT_EQ(decodeInputPacket(encodeInputPacket(p).data()), p);
    EXPECT_EQ(encodeInputPacket({kInputMouseUp, 0x01020304, -2}),
              (InputPacketBytes{0x02, 0x02, 0, 0, 0x04, 0x03, 0x02, 0x01, 0xfe, 0xff, 0xff, 0xff}));
    // The numbers both ends were built with.
    EXPECT_EQ(kInputMouseMove, 512);
    EXPECT_EQ(kInputMouseDown, 513);
    EXPECT_EQ(kInputMouseUp, 514);
    EXPECT_EQ(kInputChar, 21);
    EXPECT_EQ(kInputKey, 22);
    EXPECT_EQ(kKeyCodeUp, 38);
    EXPECT_EQ(kKeyCodeDown, 40);
}

TEST(InputRouter, KeysAndCharactersBecomeAndroidKeyCodes) {
    const std::pair<int32_t, int> keys[] = {
        {kKeyCodeEnter, kKeyEnter}, {kKeyCodeBackspace, kKeyDel}, {kKeyCodeDelete, kKeyForwardDel},
        {kKeyCodeLeft, kKeyDpadLeft}, {kKeyCodeRight, kKeyDpadRight}, {kKeyCodeSpace, kKeySpace},
        {kKeyCodeTab, kKeyTab}, {kKeyCodeEscape, kKeyEscape}, {112, 0}};  // F1: no key
    for (auto [code, key] : keys) EXPECT_EQ(InputRouter::keyForVirtualKey(code), key) << code;
    EXPECT_TRUE(InputRouter::isTypedText(' '));
    EXPECT_TRUE(InputRouter::isTypedText('~'));
    EXPECT_FALSE(InputRouter::isTypedText(0x7f));
    EXPECT_FALSE(InputRouter::isTypedText(0xe9));
    EXPECT_EQ(InputRouter::keyForCharacter('\r'), kKeyEnter);
    EXPECT_EQ(InputRouter::keyForCharacter(0x7f), kKeyDel);
    EXPECT_EQ(InputRouter::keyForCharacter(0xF700), kKeyDpadUp);
    EXPECT_EQ(InputRouter::keyForCharacter(0x4e2d), 0);
}

TEST(ScreenEncoder, ReadsScreencapPicturesAndTurnsThemIntoI420) {
    // A 4x2 RGBA_8888 picture: the left half red, the right half blue, after the header of
    // Android 8 and later (width, height, format, colour space).
    std::string bytes;
    for (uint32_t word : {4u, 2u, 1u, 0u})
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>(word >> (8 * i));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) bytes += x < 2 ? std::string("\xff\x00\x00\xff", 4) : std::string("\x00\x00\xff\xff", 4);
    RawPicture picture;
    ASSERT_TRUE(parseScreencap(bytes, &picture));
    EXPECT_EQ(picture.width, 4);
    EXPECT_EQ(picture.height, 2);
    std::vector<uint8_t> i420;
    int w = 0, h = 0;
    pictureToI420(picture, 1, &i420, &w, &h);
    ASSERT_EQ(w, 4);
    ASSERT_EQ(h, 2);
    // Y of red 82 and of blue 41; U and V of each half.
    EXPECT_EQ(i420[0], 82);
    EXPECT_EQ(i420[3], 41);
    EXPECT_EQ(i420[8], 90);   // U, red
    EXPECT_EQ(i420[9], 240);  // U, blue
    EXPECT_EQ(i420[10], 240); // V, red
    EXPECT_EQ(i420[11], 110); // V, blue
    // Halved by a 2x2 box, the two halves meet in one pixel pair.
    pictureToI420(picture, 2, &i420, &w, &h);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 0);  // 2 / 2 = 1 row, rounded down to even
    // Not a picture: too short for its size, unknown format.
    EXPECT_FALSE(parseScreencap(bytes.substr(0, 40), &picture));
    std::string unknown = bytes;
    unknown[8] = 9;
    EXPECT_FALSE(parseScreencap(unknown, &picture));
}

}  // namespace
}  // namespace zv::agent
