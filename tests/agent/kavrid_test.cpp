// The agent built for this machine (x86_64, the build for emulators), and the ARM builds under
// qemu-user, on the fake adb's phone: its own screenrecord, screencap, input, getevent and
// touch device work on an Xvfb that shows phonescreen's four colour quadrants.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QJsonArray>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "agent/AgentProtocol.h"
#include "tests/agent/AgentPeer.h"
#include "tests/support/TestSupport.h"

namespace zvtest {
namespace {

using namespace zv::agent;  // the wire's names: input types and key codes

struct Rgb {
    int r, g, b;
};

Rgb pixelAt(const std::vector<uint8_t>& bgra, int width, int x, int y) {
    const uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
    return {p[2], p[1], p[0]};
}

bool near(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) <= 32 && std::abs(a.g - b.g) <= 32 && std::abs(a.b - b.b) <= 32;
}

constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// The colour phonescreen paints at a point of the display in its natural orientation.
Rgb quadrantAt(int x, int y, int width, int height) {
    const bool right = x >= width / 2, bottom = y >= height / 2;
    return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
}

// The four quadrant colours at the picture's quarter points: top left, top right, bottom left,
// bottom right.
bool shows(const std::vector<uint8_t>& bgra, int w, int h, std::array<Rgb, 4> colours) {
    return near(pixelAt(bgra, w, w / 4, h / 4), colours[0]) && near(pixelAt(bgra, w, 3 * w / 4, h / 4), colours[1]) &&
           near(pixelAt(bgra, w, w / 4, 3 * h / 4), colours[2]) &&
           near(pixelAt(bgra, w, 3 * w / 4, 3 * h / 4), colours[3]);
}

const std::vector<uint8_t> kKeepAlive = {0, 0, 0, 1, 0x09, 0xF0};

std::vector<int> nalTypes(const std::vector<uint8_t>& au) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(au[i + 3] & 0x1f);
            i += 2;
        }
    }
    return types;
}

// Reads frames until one decodes into a picture; false when the stream ends first.
bool nextPicture(AgentConnection& c, StreamDecoder& decoder, std::vector<uint8_t>* bgra, int* w, int* h,
                 Frame* first = nullptr) {
    for (int i = 0; i < 300; ++i) {
        Frame frame;
        if (!c.readFrame(&frame)) return false;
        if (first && first->payload.empty()) *first = frame;
        if (decoder.decode(frame, bgra, w, h)) return true;
    }
    return false;
}

// The X event lines of phonescreen that start with `what` ("down", "up", "move", "key").
std::vector<std::string> eventsOf(const AgentPeer& peer, const std::string& what) {
    std::vector<std::string> out;
    for (const std::string& line : peer.events())
        if (line.rfind(what + " ", 0) == 0) out.push_back(line);
    return out;
}

// Whether phonescreen saw `what` ("down"/"up") within 3 pixels of (x, y).
bool sawNear(const AgentPeer& peer, const std::string& what, int x, int y) {
    for (const std::string& line : eventsOf(peer, what)) {
        int ex = 0, ey = 0;
        if (std::sscanf(line.c_str() + what.size(), " %d %d", &ex, &ey) == 2 && std::abs(ex - x) <= 3 &&
            std::abs(ey - y) <= 3)
            return true;
    }
    return false;
}

// The calls of one of the phone's tools, each "name [arg] [arg]...".
std::vector<std::string> callsOf(AgentPeer& peer, const std::string& tool) {
    std::vector<std::string> out;
    for (const std::string& line : peer.calls())
        if (line.rfind(tool + " ", 0) == 0 || line == tool) out.push_back(line);
    return out;
}

class KavridPhone : public ::testing::Test {
  protected:
    // Starts the phone's screen, the fake adb with the phone and the agent, and connects.
    std::unique_ptr<AgentConnection> start(FakeAdb::Phone phone = {}, QJsonObject settings = {}) {
        return peer.startConnected(phone, settings, &header);
    }
    std::unique_ptr<AgentConnection> connect() { return peer.connect(&header); }
    // Reads frames until "999" comes in place of a frame header; false when the stream ends
    // otherwise.
    static bool readUntil999(AgentConnection& c) {
        for (int i = 0; i < 200; ++i) {
            Frame frame;
            bool was999 = false;
            if (!c.readFrame(&frame, &was999)) return was999;
        }
        return false;
    }

    AgentPeer peer;
    StreamHeader header;
};

TEST_F(KavridPhone, StreamsThePhonesRecorderWithParameterSetsFirstAndAsTheAgentProcess) {
    auto c = start();
    ASSERT_TRUE(c);
    EXPECT_EQ(header.tag, "264");
    EXPECT_EQ(header.width, 720);
    EXPECT_EQ(header.height, 1280);
    StreamDecoder decoder;
    std::vector<uint8_t> picture;
    int w = 0, h = 0;
    Frame first;
    ASSERT_TRUE(nextPicture(*c, decoder, &picture, &w, &h, &first)) << peer.agentOutput();
    std::vector<int> types = nalTypes(first.payload);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(types[1], 8);
    EXPECT_EQ(types.back(), 5);
    EXPECT_EQ(first.type, 1);
    EXPECT_EQ(w, 720);
    EXPECT_TRUE(shows(picture, w, h, {kRed, kGreen, kBlue, kWhite}));
    EXPECT_EQ(callsOf(peer, "screenrecord"),
              (std::vector<std::string>{
                  "screenrecord [--help]",
                  "screenrecord [--output-format=h264] [--size] [720x1280] [--bit-rate] [8000000] [-]"}));
    // The launcher gave way to the program, which took the name the application's tools look for.
    QJsonArray processes = peer.adb.phone(AgentPeer::kSerial).value("processes").toArray();
    ASSERT_EQ(processes.size(), 1);
    const int pid = processes[0].toObject().value("real_pid").toInt();
    EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/comm"), "kavrid\n");
    EXPECT_NE(peer.agentOutput().find("built for x86_64"), std::string::npos) << peer.agentOutput();
}

TEST_F(KavridPhone, AStillScreenGetsKeepAlivesAndAChangeComesAtOnce) {
    auto c = start();
    ASSERT_TRUE(c);
    StreamDecoder decoder;
    std::vector<uint8_t> picture;
    int w = 0, h = 0;
    ASSERT_TRUE(nextPicture(*c, decoder, &picture, &w, &h)) << peer.agentOutput();
    // Nothing changes: the recorder is silent and the agent says it lives, once a second.
    for (int i = 0; i < 3; ++i) {
        Frame frame;
        ASSERT_TRUE(c->readFrame(&frame)) << peer.agentOutput();
        EXPECT_EQ(frame.payload, kKeepAlive);
        EXPECT_EQ(frame.type, 0);
    }
    // The screen changes (phonescreen goes, the black root window shows): a picture comes.
    peer.screen.stop();
    ASSERT_TRUE(nextPicture(*c, decoder, &picture, &w, &h)) << peer.agentOutput();
    EXPECT_TRUE(shows(picture, w, h, {kBlack, kBlack, kBlack, kBlack}));
}

TEST_F(KavridPhone, ARecorderThatStopsIsStartedAgainWithinTheSameConnection) {
    auto c = start({}, {{"screenrecord_limit", 2}});
    ASSERT_TRUE(c);
    int keyframes = 0;
    StreamDecoder decoder;
    for (int i = 0; i < 40 && keyframes < 3; ++i) {
        Frame frame;
        ASSERT_TRUE(c->readFrame(&frame)) << peer.agentOutput();
        if (frame.type == 1) {
            ++keyframes;
            // Every run begins with its parameter sets and a picture that decodes on its own.
            std::vector<uint8_t> picture;
            int w = 0, h = 0;
            StreamDecoder fresh;
            EXPECT_TRUE(fresh.decode(frame, &picture, &w, &h));
            EXPECT_TRUE(shows(picture, w, h, {kRed, kGreen, kBlue, kWhite}));
        }
    }
    EXPECT_EQ(keyframes, 3) << peer.agentOutput();
    EXPECT_GE(callsOf(peer, "screenrecord").size(), 3u);
    EXPECT_NE(peer.agentOutput().find("starting it again"), std::string::npos);
}

// The display turns while it streams: the connection ends with "999", the next one streams the
// turned display, and a touch lands on what the picture shows at that point, in every turn.
TEST_F(KavridPhone, FollowsTheDisplayThroughEveryTurnAndTouchesLandOnWhatThePictureShows) {
    auto c = start();
    ASSERT_TRUE(c);
    for (int rotation : {1, 2, 3, 0}) {
        SCOPED_TRACE(rotation);
        ASSERT_TRUE(peer.adb.configure(AgentPeer::kSerial, {{"rotation", rotation}}));
        ASSERT_TRUE(readUntil999(*c)) << peer.agentOutput();
        c = connect();
        ASSERT_TRUE(c);
        const bool turned = rotation % 2 == 1;
        EXPECT_EQ(header.width, turned ? 1280 : 720);
        EXPECT_EQ(header.height, turned ? 720 : 1280);
        StreamDecoder decoder;
        std::vector<uint8_t> picture;
        int w = 0, h = 0;
        ASSERT_TRUE(nextPicture(*c, decoder, &picture, &w, &h)) << peer.agentOutput();
        // Touch a point of the picture; the X server must see it where the same colour is.
        const int vx = w / 5, vy = h / 3;
        const Rgb seen = pixelAt(picture, w, vx, vy);
        ASSERT_TRUE(c->sendInput(kInputMouseDown, vx, vy));
        ASSERT_TRUE(c->sendInput(kInputMouseUp, vx, vy));
        ASSERT_TRUE(waitUntil([&] { return eventsOf(peer, "up").size() >= 1; }, 10)) << peer.agentOutput();
        const std::string up = eventsOf(peer, "up").back();
        int x = -1, y = -1;
        ASSERT_EQ(std::sscanf(up.c_str(), "up %d %d", &x, &y), 2);
        EXPECT_TRUE(near(quadrantAt(x, y, 720, 1280), seen)) << up << " picture at " << vx << "," << vy;
        std::filesystem::resize_file(peer.eventsFile, 0);
    }
}

TEST(KavridTouch, ClicksAndDragsLandWithinThreePixelsOnBothTouchProtocols) {
    for (const char* protocol : {"b", "a"}) {
        SCOPED_TRACE(protocol);
        AgentPeer p;
        std::string error;
        ASSERT_TRUE(p.startScreen(&error)) << error;
        ASSERT_TRUE(p.startPhone({}, {{"touch_protocol", protocol}}, &error)) << error;
        ASSERT_TRUE(p.startAgent()) << p.agentOutput();
        AgentConnection c(p.port);
        StreamHeader header;
        ASSERT_TRUE(c.readHeader(&header)) << p.agentOutput();
        // The touch device's axes run 0..4095: positions are scaled to them and back.
        const std::vector<std::array<int, 3>> packets = {
            {kInputMouseDown, 100, 200}, {kInputMouseUp, 100, 200}, {kInputMouseDown, 500, 900}, {kInputMouseMove, 520, 950}, {kInputMouseMove, 540, 1000}, {kInputMouseUp, 560, 1050}};
        for (const auto& k : packets) ASSERT_TRUE(c.sendInput(k[0], k[1], k[2]));
        ASSERT_TRUE(waitUntil([&] { return eventsOf(p, "up").size() >= 2; }, 10)) << p.agentOutput();
        EXPECT_TRUE(sawNear(p, "down", 100, 200)) << readFile(p.eventsFile);
        EXPECT_TRUE(sawNear(p, "up", 100, 200));
        EXPECT_TRUE(sawNear(p, "down", 500, 900));
        EXPECT_TRUE(sawNear(p, "move", 540, 1000)) << readFile(p.eventsFile);
        EXPECT_TRUE(sawNear(p, "up", 560, 1050));
        EXPECT_TRUE(callsOf(p, "input").empty());  // straight into the touch device
    }
}

TEST_F(KavridPhone, ThePhonesInputToolTakesTouchesWhenNeitherTheTouchDeviceNorMonkeyCanBeHad) {
    auto c = start({}, {{"touch", "readonly"}, {"monkey", "none"}});
    ASSERT_TRUE(c);
    const std::vector<std::array<int, 3>> packets = {{kInputMouseDown, 100, 200}, {kInputMouseUp, 101, 201}, {kInputMouseDown, 300, 300},
                                                     {kInputMouseMove, 300, 500}, {kInputMouseUp, 300, 700}};
    for (const auto& k : packets) ASSERT_TRUE(c->sendInput(k[0], k[1], k[2]));
    ASSERT_TRUE(waitUntil([&] { return callsOf(peer, "input").size() >= 2; }, 10)) << peer.agentOutput();
    const std::vector<std::string> calls = callsOf(peer, "input");
    EXPECT_EQ(calls[0], "input [tap] [100] [200]");
    EXPECT_TRUE(std::regex_match(calls[1], std::regex(R"(input \[swipe\] \[300\] \[300\] \[300\] \[700\] \[\d+\])")))
        << calls[1];
    ASSERT_TRUE(waitUntil([&] { return eventsOf(peer, "up").size() >= 2; }, 10));
    EXPECT_TRUE(sawNear(peer, "down", 100, 200));
    EXPECT_TRUE(sawNear(peer, "up", 300, 700));
    EXPECT_NE(peer.agentOutput().find("cannot write the touch screen"), std::string::npos) << peer.agentOutput();
}

TEST_F(KavridPhone, KeysAndTextReachThePhoneAsAndroidKeysAndTypedText) {
    auto c = start();
    ASSERT_TRUE(c);
    const std::vector<std::array<int, 3>> keys = {
        {kInputHome, 0, 0},           {kInputBack, 0, 0},                {kInputMenu, 0, 0},
        {kInputPower, 0, 0},          {kInputKey, kKeyCodeEnter, 0},     {kInputKey, kKeyCodeBackspace, 0},
        {kInputKey, kKeyCodeDelete, 0}, {kInputKey, kKeyCodeLeft, 0}};
    for (const auto& k : keys) ASSERT_TRUE(c->sendInput(k[0], k[1], k[2]));
    const std::string typed = "Hi %s!";
    for (char ch : typed) ASSERT_TRUE(c->sendInput(kInputChar, ch, 0));
    // Characters the phone's tool cannot type are told once, however often they come.
    ASSERT_TRUE(c->sendInput(kInputChar, 0x4e2d, 0));
    ASSERT_TRUE(c->sendInput(kInputChar, 0x4e2d, 0));
    ASSERT_TRUE(c->sendInput(kInputChar, '\r', 0));
    auto keyCalls = [&] {
        std::vector<std::string> out;
        for (const std::string& call : callsOf(peer, "input"))
            if (call.rfind("input [keyevent]", 0) == 0) out.push_back(call);
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return keyCalls().size() >= 9; }, 30)) << peer.agentOutput();
    EXPECT_EQ(keyCalls(), (std::vector<std::string>{
                              "input [keyevent] [3]", "input [keyevent] [4]", "input [keyevent] [82]",
                              "input [keyevent] [26]", "input [keyevent] [66]", "input [keyevent] [67]",
                              "input [keyevent] [112]", "input [keyevent] [21]", "input [keyevent] [66]"}));
    // The text went out in as few calls as the tool allowed; each read back as the tool reads it
    // ("%s" a space), it is what was typed.
    std::string text;
    for (const std::string& call : callsOf(peer, "input")) {
        std::smatch m;
        if (std::regex_match(call, m, std::regex(R"(input \[text\] \[(.*)\])")))
            text += std::regex_replace(m[1].str(), std::regex("%s"), " ");
    }
    EXPECT_EQ(text, "Hi %s!");
    const std::string out = peer.agentOutput();
    EXPECT_NE(out.find("cannot type U+4E2D"), std::string::npos) << out;
    EXPECT_EQ(out.find("cannot type U+4E2D"), out.rfind("cannot type U+4E2D"));
    // And the phone's screen got them.
    ASSERT_TRUE(waitUntil([&] { return eventsOf(peer, "key").size() >= 15; }, 20)) << readFile(peer.eventsFile);
    const std::vector<std::string> got = eventsOf(peer, "key");
    for (const char* name : {"key Home", "key Escape", "key Menu", "key XF86PowerOff", "key Return", "key H",
                             "key i", "key space", "key percent", "key s", "key exclam"})
        EXPECT_NE(std::find(got.begin(), got.end(), name), got.end()) << name;
}

// Before Android 7 the phone's input tool passes its arguments on to its shell unquoted: typed
// text must still arrive as typed, never split, expanded or run.
TEST_F(KavridPhone, TypedTextStaysAsTypedOnPhonesWhoseInputToolPassesItUnquoted) {
    FakeAdb::Phone phone;
    phone.sdk = 19;
    auto c = start(phone);
    ASSERT_TRUE(c);
    // The text as the tool received it: "text" and one argument, nothing split or expanded.
    auto received = [&] {
        std::string text;
        for (const std::vector<std::string>& call : peer.adb.callArgs(AgentPeer::kSerial)) {
            if (call.empty() || call[0] != "input") continue;
            EXPECT_EQ(call.size(), 3u) << ::testing::PrintToString(call);
            EXPECT_EQ(call[1], "text");
            if (call.size() == 3) text += std::regex_replace(call[2], std::regex("%s"), " ");
        }
        return text;
    };
    // A lone * would name every file of the tool's working folder; the rest has blanks, quotes
    // and what a shell would run.
    std::string typed;
    for (const std::string piece : {"*", "a b*?", "[a]$(id)`id`;|&>'\"\\~"}) {
        for (char ch : piece) ASSERT_TRUE(c->sendInput(kInputChar, ch, 0));
        typed += piece;
        ASSERT_TRUE(waitUntil([&] { return received().size() >= typed.size(); }, 30)) << peer.agentOutput();
    }
    EXPECT_EQ(received(), typed);
}

TEST_F(KavridPhone, OldPhonesStreamScreencapPicturesThroughTheAgentsOwnEncoder) {
    FakeAdb::Phone phone;
    phone.sdk = 19;
    auto c = start(phone);
    ASSERT_TRUE(c);
    EXPECT_EQ(header.width, 720);
    EXPECT_EQ(header.height, 1280);
    StreamDecoder decoder;
    std::vector<uint8_t> picture;
    int w = 0, h = 0;
    ASSERT_TRUE(nextPicture(*c, decoder, &picture, &w, &h)) << peer.agentOutput();
    EXPECT_TRUE(shows(picture, w, h, {kRed, kGreen, kBlue, kWhite}));
    EXPECT_TRUE(callsOf(peer, "screenrecord").empty());
    EXPECT_FALSE(callsOf(peer, "screencap").empty());
    Frame frame;
    ASSERT_TRUE(c->readFrame(&frame));
    EXPECT_EQ(frame.payload, kKeepAlive);  // the same picture again is not sent
    peer.screen.stop();
    ASSERT_TRUE(nextPicture(*c, decoder, &picture, &w, &h)) << peer.agentOutput();
    EXPECT_TRUE(shows(picture, w, h, {kBlack, kBlack, kBlack, kBlack}));
}

// The phone builds, run by qemu-user as a phone of that processor would run them natively.
TEST_F(KavridPhone, TheArmBuildsStreamAndTouchOnPhonesOfTheirProcessor) {
    for (const char* abi : {"arm64-v8a", "armeabi-v7a"}) {
        SCOPED_TRACE(abi);
        AgentPeer p;
        FakeAdb::Phone phone;
        phone.abi = abi;
        std::string error;
        ASSERT_TRUE(p.startScreen(&error)) << error;
        ASSERT_TRUE(p.startPhone(phone, {}, &error)) << error;
        ASSERT_TRUE(p.startAgent());
        AgentConnection c(p.port);
        ASSERT_TRUE(c.readHeader(&header)) << p.agentOutput();
        StreamDecoder decoder;
        std::vector<uint8_t> picture;
        int w = 0, h = 0;
        ASSERT_TRUE(nextPicture(c, decoder, &picture, &w, &h)) << p.agentOutput();
        EXPECT_TRUE(shows(picture, w, h, {kRed, kGreen, kBlue, kWhite}));
        EXPECT_NE(p.agentOutput().find(std::string("built for ") + abi), std::string::npos) << p.agentOutput();
        // A 32-bit program writes shorter input_event records; the touch lands all the same.
        ASSERT_TRUE(c.sendInput(kInputMouseDown, 200, 300));
        ASSERT_TRUE(c.sendInput(kInputMouseUp, 200, 300));
        ASSERT_TRUE(waitUntil([&] { return sawNear(p, "up", 200, 300); }, 20)) << readFile(p.eventsFile);
    }
}

TEST_F(KavridPhone, ANewConnectionReplacesTheCurrentOne) {
    auto first = start();
    ASSERT_TRUE(first);
    AgentConnection second(peer.port);
    EXPECT_TRUE(first->waitForClose());
    ASSERT_TRUE(second.readHeader(&header));
    EXPECT_EQ(header.tag, "264");
    StreamDecoder decoder;
    std::vector<uint8_t> picture;
    int w = 0, h = 0;
    ASSERT_TRUE(nextPicture(second, decoder, &picture, &w, &h));
    EXPECT_TRUE(shows(picture, w, h, {kRed, kGreen, kBlue, kWhite}));
}

TEST(KavridRecorder, ARecorderThatGivesNoPictureTriesASmallerSizeThenLeavesTheScreenToScreencap) {
    AgentPeer p(1080, 1920);
    std::string error;
    ASSERT_TRUE(p.startScreen(&error)) << error;
    ASSERT_TRUE(p.startPhone({}, {{"screenrecord_mode", "silent"}}, &error)) << error;
    ASSERT_TRUE(p.startAgent());
    AgentConnection c(p.port);
    StreamHeader header;
    ASSERT_TRUE(c.readHeader(&header)) << p.agentOutput();
    EXPECT_EQ(header.tag, "264");
    EXPECT_EQ(header.width, 540);  // screencap's pictures, halved to at most 1280 on the long side
    EXPECT_EQ(header.height, 960);
    StreamDecoder decoder;
    std::vector<uint8_t> picture;
    int w = 0, h = 0;
    ASSERT_TRUE(nextPicture(c, decoder, &picture, &w, &h)) << p.agentOutput();
    EXPECT_TRUE(shows(picture, w, h, {kRed, kGreen, kBlue, kWhite}));
    const std::vector<std::string> runs = callsOf(p, "screenrecord");
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], "screenrecord [--help]");
    EXPECT_NE(runs[1].find("[1080x1920]"), std::string::npos) << runs[1];
    EXPECT_NE(runs[2].find("[720x1280]"), std::string::npos) << runs[2];
    EXPECT_FALSE(callsOf(p, "screencap").empty());
    // The recorder's complaint went to the log, not into the stream.
    EXPECT_NE(p.agentOutput().find("ERROR: unable to configure video/avc codec"), std::string::npos)
        << p.agentOutput();
}

TEST_F(KavridPhone, AScreenNothingCanCaptureGets999AndTheAgentStaysUp) {
    FakeAdb::Phone phone;
    phone.env["DISPLAY"] = ":0.9999";  // no such screen: both the recorder and screencap fail
    auto c = start(phone);
    ASSERT_TRUE(c);
    EXPECT_EQ(header.tag, "999");
    EXPECT_EQ(header.width, zv::agent::kStreamErrorNoCapture);  // the reason's place
    EXPECT_TRUE(c->waitForClose());
    EXPECT_NE(peer.agentOutput().find("sending 999"), std::string::npos) << peer.agentOutput();
    AgentConnection later(peer.port);
    ASSERT_TRUE(later.readHeader(&header));
    EXPECT_EQ(header.tag, "999");
    EXPECT_EQ(header.width, zv::agent::kStreamErrorNoCapture);
}

TEST_F(KavridPhone, TheLauncherTellsWhenThePhonesProcessorHasNoProgram) {
    FakeAdb::Phone phone;
    phone.abi = "mips";
    std::string error;
    ASSERT_TRUE(peer.startScreen(&error)) << error;
    ASSERT_TRUE(peer.startPhone(phone, {}, &error)) << error;
    ASSERT_TRUE(peer.startAgent());
    EXPECT_TRUE(waitUntil([&] { return peer.agentOutput().find("no agent for this phone's processor (mips)") !=
                                       std::string::npos; }))
        << peer.agentOutput();
}

// ---------------------------------------------------------------- input as real phones take it

// What the phone's monkey performed, in order, without the times ("touch down 100 200", "key up
// 3 0", "died", ...).
std::vector<std::string> monkeyCommands(AgentPeer& p) {
    std::vector<std::string> out;
    std::istringstream in(readFile(p.stateFile("monkey.log")));
    for (std::string line; std::getline(in, line);)
        if (size_t tab = line.find('\t'); tab != std::string::npos) out.push_back(line.substr(tab + 1));
    return out;
}

bool monkeyGot(AgentPeer& p, const std::string& command) {
    const auto all = monkeyCommands(p);
    return std::find(all.begin(), all.end(), command) != all.end();
}

// The phone's folder (FAKE_PHONE_DIR of its tools).
std::string phoneDir(AgentPeer& p) {
    const std::string state = p.stateFile("");
    return state.substr(0, state.size() - std::string("/phone-state/").size());
}

// The processes of the phone's monkey now running (found by their FAKE_PHONE_DIR).
std::vector<pid_t> monkeyProcesses(AgentPeer& p) {
    std::vector<pid_t> out;
    const std::string mine = "FAKE_PHONE_DIR=" + phoneDir(p);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = readFile(entry.path() / "cmdline");
        if (cmdline.find("/monkey") == std::string::npos) continue;
        std::string environ = readFile(entry.path() / "environ");
        std::replace(environ.begin(), environ.end(), '\0', '\n');
        if ((environ + "\n").find(mine + "\n") != std::string::npos) out.push_back(std::atoi(name.c_str()));
    }
    return out;
}

// The agent on a phone of this API level and processor, connected and with its stream header read.
struct LivePhone {
    AgentPeer p;
    std::unique_ptr<AgentConnection> c;
    bool start(int sdk, const std::string& abi = "x86_64", QJsonObject settings = {}) {
        FakeAdb::Phone phone;
        phone.sdk = sdk;
        phone.abi = abi;
        StreamHeader header;
        c = p.startConnected(phone, settings, &header);
        return c != nullptr;
    }
    bool monkeyReady(size_t times = 1) {
        return waitUntil([&] { return countOf(p.agentOutput(), "go through the phone's monkey") >= times; }, 60);
    }
    // A click at (x, y), and whether the phone saw its release there.
    bool clickLands(int x, int y) {
        return c->sendInput(kInputMouseDown, x, y) && c->sendInput(kInputMouseUp, x, y) &&
               waitUntil([&] { return sawNear(p, "up", x, y); }, 20);
    }
};

// Android 10 and later: the touch device cannot be written, and every touch reaches the phone as
// it happens through the phone's monkey: the press while the button is held, each move of a drag
// before the next is drawn, the release at the release.
TEST(KavridLiveInput, TouchesReachAnAndroid10PhoneAsTheyHappen) {
    for (const char* abi : {"x86_64", "arm64-v8a"}) {
        SCOPED_TRACE(abi);
        LivePhone phone;
        ASSERT_TRUE(phone.start(29, abi)) << phone.p.agentOutput();
        ASSERT_TRUE(phone.monkeyReady()) << phone.p.agentOutput();
        AgentPeer& p = phone.p;
        ASSERT_TRUE(phone.c->sendInput(kInputMouseDown, 100, 200));
        ASSERT_TRUE(waitUntil([&] { return monkeyGot(p, "touch down 100 200"); }, 10)) << p.agentOutput();
        for (int y = 220; y <= 300; y += 20) {
            ASSERT_TRUE(phone.c->sendInput(kInputMouseMove, 100, y));
            ASSERT_TRUE(waitUntil([&] { return monkeyGot(p, "touch move 100 " + std::to_string(y)); }, 10))
                << p.agentOutput();
        }
        ASSERT_TRUE(phone.c->sendInput(kInputMouseUp, 100, 300));
        ASSERT_TRUE(waitUntil([&] { return sawNear(p, "up", 100, 300); }, 10)) << readFile(p.eventsFile);
        EXPECT_TRUE(sawNear(p, "down", 100, 200));
        EXPECT_TRUE(sawNear(p, "move", 100, 260));
        // Keys and text take the same way: the virtual keyboard's keys (a, space, B with shift).
        ASSERT_TRUE(phone.c->sendInput(kInputHome, 0, 0));
        for (char ch : std::string("a B")) ASSERT_TRUE(phone.c->sendInput(kInputChar, ch, 0));
        ASSERT_TRUE(waitUntil([&] { return monkeyGot(p, "key up 30 65"); }, 10)) << p.agentOutput();
        EXPECT_TRUE(monkeyGot(p, "key up 3 0"));
        EXPECT_TRUE(monkeyGot(p, "key up 29 0"));
        EXPECT_TRUE(monkeyGot(p, "key up 62 0"));
        EXPECT_TRUE(waitUntil([&] { return !eventsOf(p, "key").empty(); }, 10)) << readFile(p.eventsFile);
        EXPECT_TRUE(callsOf(p, "input").empty());
        // monkey was started once, on a file of the agent's own, with the options that keep it
        // going past crashes and timeouts, for one pass of the file.
        const auto runs = callsOf(p, "monkey");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_TRUE(std::regex_match(runs[0], std::regex(R"(monkey \[-f\] \[.*/kavrid-monkey/events-\d+-1\] )"
                                                         R"(\[--ignore-crashes\] \[--ignore-timeouts\] )"
                                                         R"(\[--ignore-security-exceptions\] \[--match-description\] )"
                                                         R"(\[[^\]]+\] \[1\])")))
            << runs[0];
        EXPECT_EQ(runs[0].find("--port"), std::string::npos);
        struct stat st{};
        ASSERT_EQ(stat((phoneDir(p) + "/data/local/tmp/kavrid-monkey").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
}

// The wheel: a burst of steps is one scroll, and a click after it is not held up behind it.
TEST(KavridLiveInput, AWheelBurstIsOneScrollAndAClickAfterItComesAtOnce) {
    LivePhone phone;
    ASSERT_TRUE(phone.start(29));
    ASSERT_TRUE(phone.monkeyReady()) << phone.p.agentOutput();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(phone.c->sendInput(kInputKey, kKeyCodeDown, 0));
    ASSERT_TRUE(phone.c->sendInput(kInputMouseDown, 300, 400));
    ASSERT_TRUE(phone.c->sendInput(kInputMouseUp, 300, 400));
    ASSERT_TRUE(waitUntil([&] { return monkeyGot(phone.p, "touch up 300 400"); }, 10)) << phone.p.agentOutput();
    size_t downs = 0;
    for (const std::string& command : monkeyCommands(phone.p)) downs += command.rfind("touch down", 0) == 0;
    EXPECT_EQ(downs, 2u);  // the scroll and the click
    EXPECT_TRUE(callsOf(phone.p, "input").empty());
}

// A flick of the wheel, five steps at once down and then up, is one scroll that the phone performs
// whole: pressed and lifted on the display, down the middle column, centred on the middle and five
// eighths of the display's height long (the phone drops a press outside the display and stops a
// finger at its edge). On phones of several sizes, upright and turned, through each way the agent
// touches a phone: its touch device, monkey, cmd input and the input tool.
struct WheelPhone {
    const char* way;
    int width, height;  // the display in its natural orientation
    int sdk;
    QJsonObject settings;
    const char* ready;  // what the agent prints once the way is up
    std::vector<int> rotations;
};

void flickTheWheelOnEveryTurn(const WheelPhone& k) {
    SCOPED_TRACE(testing::Message() << k.way << " on " << k.width << "x" << k.height);
    AgentPeer p(k.width, k.height);
    FakeAdb::Phone phone;
    phone.sdk = k.sdk;
    StreamHeader header;
    auto c = p.startConnected(phone, k.settings, &header);
    ASSERT_TRUE(c);
    if (k.ready) {
        ASSERT_TRUE(waitUntil([&] { return p.agentOutput().find(k.ready) != std::string::npos; }, 60))
            << p.agentOutput();
    }
    int turnedNow = 0;
    for (int rotation : k.rotations) {
        SCOPED_TRACE(testing::Message() << "turned " << rotation);
        if (rotation != turnedNow) {
            turnedNow = rotation;
            ASSERT_TRUE(p.adb.configure(AgentPeer::kSerial, {{"rotation", rotation}}));
            // The turn ends the stream with "999"; the next one streams the turned display.
            for (bool was999 = false; !was999;) {
                Frame frame;
                if (!c->readFrame(&frame, &was999)) {
                    ASSERT_TRUE(was999) << p.agentOutput();
                }
            }
            c = p.connect(&header);
            ASSERT_TRUE(c);
        }
        const bool turned = rotation % 2 == 1;
        const int lw = turned ? k.height : k.width, lh = turned ? k.width : k.height;
        ASSERT_EQ(header.width > header.height, lw > lh) << header.width << "x" << header.height;
        // The X screen is the display in its natural orientation: back to the turned display.
        auto toLogical = [&](int nx, int ny) -> std::pair<int, int> {
            switch (rotation) {
                case 1: return {ny, k.width - nx};
                case 2: return {k.width - nx, k.height - ny};
                case 3: return {k.height - ny, nx};
                default: return {nx, ny};
            }
        };
        for (int code : {40, 38}) {
            SCOPED_TRACE(code == 40 ? "down" : "up");
            const size_t from = p.events().size();
            ASSERT_TRUE(c->sendInputs(5, zv::agent::kInputKey, code, 0));
            std::vector<std::string> touches;
            ASSERT_TRUE(waitUntil([&] {
                touches.clear();
                const auto events = p.events();
                for (size_t i = from; i < events.size(); ++i)
                    if (events[i].rfind("down ", 0) == 0 || events[i].rfind("up ", 0) == 0)
                        touches.push_back(events[i]);
                return touches.size() >= 2;
            }, 20)) << p.agentOutput() << readFile(p.eventsFile);
            int dx = 0, dy = 0, ux = 0, uy = 0;
            ASSERT_EQ(std::sscanf(touches[0].c_str(), "down %d %d", &dx, &dy), 2) << touches[0];
            ASSERT_EQ(std::sscanf(touches[1].c_str(), "up %d %d", &ux, &uy), 2) << touches[1];
            const auto [fromX, fromY] = toLogical(dx, dy);
            const auto [toX, toY] = toLogical(ux, uy);
            SCOPED_TRACE(testing::Message() << "pressed at " << fromX << "," << fromY << ", lifted at " << toX
                                            << "," << toY << " of " << lw << "x" << lh);
            EXPECT_NEAR(fromX, lw / 2, 3);
            EXPECT_NEAR(toX, lw / 2, 3);
            // Down scrolls the content up: the finger moves up the display.
            EXPECT_EQ(toY < fromY, code == 40);
            EXPECT_NEAR(std::abs(toY - fromY), 5 * lh / 8, 4);
            EXPECT_NEAR((fromY + toY) / 2, lh / 2, 3);
        }
    }
}

TEST(KavridLiveInput, AWheelFlickIsOneWholeScrollThroughTheTouchDevice) {
    flickTheWheelOnEveryTurn({"touch device", 720, 1280, 23, {}, nullptr, {0, 1, 2, 3}});
}

TEST(KavridLiveInput, AWheelFlickIsOneWholeScrollThroughMonkey) {
    flickTheWheelOnEveryTurn({"monkey", 1080, 2340, 29, {}, "go through the phone's monkey", {0, 1, 2, 3}});
}

TEST(KavridLiveInput, AWheelFlickIsOneWholeScrollThroughCmdInput) {
    flickTheWheelOnEveryTurn({"cmd input", 1440, 3200, 31, {{"monkey", "none"}}, "go through cmd input", {0, 1}});
}

TEST(KavridLiveInput, AWheelFlickIsOneWholeScrollThroughTheInputTool) {
    flickTheWheelOnEveryTurn({"input tool", 720, 1280, 23, {{"touch", "readonly"}, {"monkey", "none"}},
                              "go through the phone's input tool", {2}});
}

// The injector dies with a finger down: at the press, during the drag, at the release (monkey
// reads that line and dies before it acts on it). The next monkey lifts the finger where the
// last one left it, before any new input, and the next click is a plain click, not a drag from
// the old place.
TEST(KavridLiveInput, AFingerADeadMonkeyLeftDownIsLiftedWhereItWas) {
    struct Case {
        const char* where;
        int diesAt;       // the line of the gesture monkey dies on
        int liftX, liftY; // the last point it read
    } cases[] = {{"at the press", 1, 100, 100}, {"during the drag", 3, 100, 140}, {"at the release", 5, 100, 160}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.where);
        LivePhone phone;
        AgentPeer& p = phone.p;
        ASSERT_TRUE(phone.start(29, "x86_64", {{"monkey", QString::fromStdString("dies-after " + std::to_string(k.diesAt))}}));
        ASSERT_TRUE(phone.monkeyReady()) << p.agentOutput();
        // Only the first monkey dies.
        std::ofstream(p.stateFile("monkey")) << "normal\n";
        // Each event once the one before is performed (moves waiting together would be one).
        auto performedOrDied = [&](const std::string& command) {
            return waitUntil([&] { return monkeyGot(p, command) || monkeyGot(p, "died"); }, 10);
        };
        ASSERT_TRUE(phone.c->sendInput(kInputMouseDown, 100, 100));
        ASSERT_TRUE(performedOrDied("touch down 100 100")) << p.agentOutput();
        for (int y = 120; y <= 160; y += 20) {
            ASSERT_TRUE(phone.c->sendInput(kInputMouseMove, 100, y));
            ASSERT_TRUE(performedOrDied("touch move 100 " + std::to_string(y))) << p.agentOutput();
        }
        ASSERT_TRUE(phone.c->sendInput(kInputMouseUp, 100, 160));
        ASSERT_TRUE(phone.monkeyReady(2)) << p.agentOutput();
        // The lift: an up at the last point (dropped by the phone when the finger never went down).
        const std::string lift = "touch up " + std::to_string(k.liftX) + " " + std::to_string(k.liftY);
        ASSERT_TRUE(waitUntil([&] {
            const auto all = monkeyCommands(p);
            const auto died = std::find(all.begin(), all.end(), "died");
            return died != all.end() && std::any_of(died, all.end(), [&](const std::string& c) {
                       return c == lift || c == lift + " dropped";
                   });
        }, 10)) << readFile(p.stateFile("monkey.log"));
        EXPECT_FALSE(std::filesystem::exists(p.stateFile("injected-touch"))) << "the finger is still down";
        if (monkeyGot(p, lift)) {
            EXPECT_TRUE(waitUntil([&] { return sawNear(p, "up", k.liftX, k.liftY); }, 10)) << readFile(p.eventsFile);
        }
        // What came after the death: the lift alone, the rest of the press dropped.
        const auto all = monkeyCommands(p);
        const auto died = std::find(all.begin(), all.end(), "died");
        EXPECT_EQ(std::count_if(died, all.end(), [](const std::string& c) { return c.rfind("touch", 0) == 0; }), 1)
            << readFile(p.stateFile("monkey.log"));
        // The next click presses and releases at its own place, with no release of an old finger
        // before it.
        const size_t from = p.events().size();
        ASSERT_TRUE(phone.clickLands(300, 500)) << readFile(p.eventsFile);
        std::vector<std::string> presses;
        const auto events = p.events();
        for (size_t i = from; i < events.size(); ++i)
            if (events[i].rfind("down ", 0) == 0 || events[i].rfind("up ", 0) == 0) presses.push_back(events[i]);
        ASSERT_EQ(presses.size(), 2u) << readFile(p.eventsFile);
        EXPECT_TRUE(sawNear(p, "down", 300, 500));
        EXPECT_EQ(presses[0].rfind("down ", 0), 0u) << presses[0];
        EXPECT_EQ(callsOf(p, "monkey").size(), 2u);
    }
}

// An app that crashes or stops responding on the phone costs nothing: monkey goes on (the
// platform's ends at its next event unless told otherwise), without stopping for the timeout's
// traces, and the clicks after it land at once.
TEST(KavridLiveInput, AnAppThatCrashesOrHangsCostsNoInput) {
    for (const char* report : {"app-crashes", "app-anrs"}) {
        SCOPED_TRACE(report);
        LivePhone phone;
        AgentPeer& p = phone.p;
        ASSERT_TRUE(phone.start(29));
        ASSERT_TRUE(phone.monkeyReady()) << p.agentOutput();
        ASSERT_TRUE(phone.clickLands(100, 100)) << p.agentOutput();
        std::ofstream(p.stateFile(report), std::ios::app) << "com.example.app\tjava.lang.IllegalStateException\n";
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(phone.clickLands(200 + 50 * i, 300)) << p.agentOutput();
        EXPECT_EQ(callsOf(p, "monkey").size(), 1u) << p.agentOutput();
        EXPECT_EQ(p.agentOutput().find("dropped input"), std::string::npos) << p.agentOutput();
        EXPECT_FALSE(monkeyGot(p, "rotation thawed"));
    }
}

// Android 10's monkey before the agent: an app of another uid (here a process that dropped to
// uid nobody) that hunts for the phone's injector. It reads /proc/net/tcp every millisecond and
// goes at once for every port that starts listening on the loopback, and it looks for a monkey
// script on the command lines in /proc and writes taps into it. None of what it sends may be
// performed, at the first start of the injector or after it was started again, and the
// application's clicks land all the while.
enum class Intruder { TapsThenDone, TapsForSeconds, HoldsTheConnection };

void intrudeForEver(Intruder kind);

// The forked intruder: it ends with the test's process, and whatever goes wrong in it ends it
// alone (it is a copy of the test program, which must not go on with the test's own steps).
[[noreturn]] void intrude(Intruder kind, pid_t test) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // Set after the change of uid, which clears it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != test) _exit(3);
    try {
        intrudeForEver(kind);
    } catch (...) {
    }
    _exit(4);
}

void intrudeForEver(Intruder kind) {
    auto listening = [] {
        std::set<int> ports;
        std::istringstream in(readFile("/proc/net/tcp"));
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            unsigned address = 0, port = 0, state = 0;
            if (std::sscanf(line.c_str(), " %*d: %x:%x %*x:%*x %x", &address, &port, &state) == 3 &&
                state == 0x0A && address == 0x0100007F)
                ports.insert(static_cast<int>(port));
        }
        return ports;
    };
    const std::set<int> before = listening();
    std::set<int> tried;
    std::vector<int> held;
    const std::string tap = "tap 7 7\n";
    const std::string script = "DispatchPointer(1,1,0,7,7,1.0,1.0,0,1.0,1.0,0,0)\n"
                               "DispatchPointer(1,1,1,7,7,1.0,1.0,0,1.0,1.0,0,0)\n";
    while (true) {
        for (int port : listening()) {
            if (before.count(port) || !tried.insert(port).second) continue;
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                close(fd);
                continue;
            }
            if (kind == Intruder::TapsThenDone) {
                send(fd, (tap + "listviews\ndone\n").data(), tap.size() + 15, MSG_NOSIGNAL);
                close(fd);
            } else if (kind == Intruder::TapsForSeconds) {
                for (int i = 0; i < 300; ++i) {
                    send(fd, tap.data(), tap.size(), MSG_NOSIGNAL);
                    usleep(10000);
                }
                close(fd);
            } else {
                send(fd, tap.data(), tap.size(), MSG_NOSIGNAL);
                held.push_back(fd);
            }
        }
        // A monkey reading a script: its file, from its command line.
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::string cmdline = readFile(entry.path() / "cmdline");
            if (cmdline.find("monkey") == std::string::npos) continue;
            std::vector<std::string> args;
            for (size_t at = 0, end; at < cmdline.size(); at = end + 1) {
                end = cmdline.find('\0', at);
                if (end == std::string::npos) end = cmdline.size();
                args.push_back(cmdline.substr(at, end - at));
            }
            for (size_t i = 0; i + 1 < args.size(); ++i) {
                if (args[i] != "-f") continue;
                int fd = open(args[i + 1].c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    (void)!write(fd, script.data(), script.size());
                    close(fd);
                }
            }
        }
        usleep(1000);
    }
}

TEST(KavridLiveInput, NoAppOfAnotherUidGetsALinePerformedByTheInjector) {
    struct Case {
        const char* name;
        Intruder kind;
    } cases[] = {{"taps, then done", Intruder::TapsThenDone},
                 {"taps for seconds", Intruder::TapsForSeconds},
                 {"holds the connection", Intruder::HoldsTheConnection}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        LivePhone phone;
        AgentPeer& p = phone.p;
        // monkey's slow start leaves the intruder time to watch before it is up.
        ASSERT_TRUE(phone.start(29, "x86_64", {{"monkey_start_ms", 2000}}));
        const pid_t test = getpid();
        const pid_t intruder = fork();
        if (intruder == 0) intrude(k.kind, test);
        ASSERT_GT(intruder, 0);
        // Ended on every way out of the case, a failed assertion's too.
        struct EndIntruder {
            pid_t pid;
            void operator()() {
                if (pid <= 0) return;
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                pid = 0;
            }
            ~EndIntruder() { (*this)(); }
        } endIntruder{intruder};
        std::vector<std::string> failures;
        // The first start, then two starts after the injector was killed.
        for (int start = 1; start <= 3 && failures.empty(); ++start) {
            if (!phone.monkeyReady(start)) {
                failures.push_back("the injector did not start again: " + p.agentOutput());
                break;
            }
            if (!phone.clickLands(300 + 40 * start, 600)) failures.push_back("a click did not land");
            for (pid_t monkey : monkeyProcesses(p)) kill(monkey, SIGKILL);
        }
        endIntruder();
        EXPECT_TRUE(failures.empty()) << failures.front() << "\n" << p.agentOutput();
        for (const std::string& done : monkeyCommands(p)) EXPECT_EQ(done.find(" 7 7"), std::string::npos) << done;
        EXPECT_FALSE(sawNear(p, "down", 7, 7)) << readFile(p.eventsFile);
        EXPECT_EQ(p.agentOutput().find("monkey cannot be had"), std::string::npos) << p.agentOutput();
    }
}

// A phone busy elsewhere takes a second and a half to inject each event: input that waited more
// than a second is dropped, not played late, and a finger that is down is lifted all the same.
TEST(KavridLiveInput, InputOlderThanASecondIsDroppedNotPlayedLate) {
    LivePhone phone;
    ASSERT_TRUE(phone.start(29, "x86_64", {{"monkey_event_ms", 1500}}));
    ASSERT_TRUE(phone.monkeyReady()) << phone.p.agentOutput();
    for (const auto& k : std::vector<std::array<int, 3>>{{kInputMouseDown, 100, 100}, {kInputMouseUp, 100, 100}, {kInputMouseDown, 200, 200}, {kInputMouseUp, 200, 200}})
        ASSERT_TRUE(phone.c->sendInput(k[0], k[1], k[2]));
    ASSERT_TRUE(waitUntil([&] { return phone.p.agentOutput().find("dropped input older than a second") != std::string::npos; }, 20))
        << phone.p.agentOutput();
    ASSERT_TRUE(waitUntil([&] { return monkeyGot(phone.p, "touch up 100 100"); }, 10)) << phone.p.agentOutput();
    EXPECT_TRUE(monkeyGot(phone.p, "touch down 100 100"));
    EXPECT_FALSE(monkeyGot(phone.p, "touch down 200 200"));
    EXPECT_FALSE(monkeyGot(phone.p, "touch up 200 200"));
}

// Android 12 and later without monkey: cmd input, a call per event, still as it happens.
TEST(KavridLiveInput, WithoutMonkeyAnAndroid12PhoneTakesTouchesThroughCmdInput) {
    LivePhone phone;
    ASSERT_TRUE(phone.start(31, "x86_64", {{"monkey", "none"}}));
    ASSERT_TRUE(waitUntil([&] { return phone.p.agentOutput().find("go through cmd input") != std::string::npos; }, 30))
        << phone.p.agentOutput();
    ASSERT_TRUE(phone.c->sendInput(kInputMouseDown, 150, 250));
    ASSERT_TRUE(waitUntil([&] { return !callsOf(phone.p, "cmd").empty(); }, 10)) << phone.p.agentOutput();
    EXPECT_EQ(callsOf(phone.p, "cmd")[0], "cmd [input] [motionevent] [DOWN] [150] [250]");
    ASSERT_TRUE(phone.c->sendInput(kInputMouseUp, 150, 250));
    ASSERT_TRUE(waitUntil([&] { return sawNear(phone.p, "up", 150, 250); }, 10)) << readFile(phone.p.eventsFile);
    EXPECT_TRUE(callsOf(phone.p, "input").empty());
}

// Android 4.1 to 4.3: `input swipe` takes exactly four coordinates.
TEST(KavridLiveInput, AnAndroid41PhonesInputToolGetsSwipesItTakes) {
    LivePhone phone;
    ASSERT_TRUE(phone.start(17, "x86_64", {{"touch", "readonly"}, {"monkey", "none"}}));
    for (const auto& k : std::vector<std::array<int, 3>>{{kInputMouseDown, 300, 300}, {kInputMouseMove, 300, 500}, {kInputMouseUp, 300, 700}})
        ASSERT_TRUE(phone.c->sendInput(k[0], k[1], k[2]));
    ASSERT_TRUE(waitUntil([&] { return sawNear(phone.p, "up", 300, 700); }, 20)) << phone.p.agentOutput();
    EXPECT_EQ(callsOf(phone.p, "input"), std::vector<std::string>{"input [swipe] [300] [300] [300] [700]"});
}

// The touch screen is the built-in display's panel, not a paired watch's or another display's
// listed first.
TEST(KavridLiveInput, TouchesGoToThePanelOfTheBuiltInDisplay) {
    for (const char* layout : {"watch_first", "virtio_panels"}) {
        SCOPED_TRACE(layout);
        LivePhone phone;
        ASSERT_TRUE(phone.start(23, "x86_64", {{"touch_layout", layout}}));
        ASSERT_TRUE(phone.c->sendInput(kInputMouseDown, 200, 300));
        ASSERT_TRUE(phone.c->sendInput(kInputMouseUp, 200, 300));
        ASSERT_TRUE(waitUntil([&] { return sawNear(phone.p, "up", 200, 300); }, 20)) << phone.p.agentOutput();
        EXPECT_NE(phone.p.agentOutput().find("(\"fake_touchscreen\")"), std::string::npos) << phone.p.agentOutput();
        EXPECT_TRUE(callsOf(phone.p, "input").empty());
        EXPECT_TRUE(callsOf(phone.p, "monkey").empty());
    }
}

// Another app on the phone: a child process of uid nobody connects to the agent's port and sends
// HOME, then waits up to 10 s for the agent to hang up (hangUp) or closes at once. Its wait
// status: exit 0 when it did so.
int intruder(int port, bool waitForHangUp) {
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) _exit(3);
        uint8_t home[12] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        const bool sent = send(fd, home, sizeof(home), MSG_NOSIGNAL) == sizeof(home);
        if (!waitForHangUp) _exit(sent ? 0 : 4);
        if (!sent) _exit(0);
        uint8_t byte;
        timeval limit{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        const ssize_t got = recv(fd, &byte, 1, 0);
        _exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 4);
    }
    int status = -1;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return status;
}

// Another app on the phone (here a process of another uid) connects to the agent: it is turned
// away, told once in the log, and the application's session goes on as before.
TEST(KavridLiveInput, OnlyTheApplicationMayConnect) {
    for (const char* abi : {"x86_64", "arm64-v8a"}) {
        SCOPED_TRACE(abi);
        LivePhone phone;
        ASSERT_TRUE(phone.start(23, abi)) << phone.p.agentOutput();
        Frame frame;
        ASSERT_TRUE(phone.c->readFrame(&frame)) << phone.p.agentOutput();
        for (int attempt = 0; attempt < 2; ++attempt) {
            const int status = intruder(phone.p.port, true);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << phone.p.agentOutput();
        }
        EXPECT_EQ(countOf(phone.p.agentOutput(), "refused a connection from uid 65534"), 1u) << phone.p.agentOutput();
        // The application's connection still streams and was never replaced.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(phone.c->readFrame(&frame)) << phone.p.agentOutput();
        EXPECT_EQ(countOf(phone.p.agentOutput(), "client connected"), 1u);
        EXPECT_TRUE(callsOf(phone.p, "input").empty());
    }
}

// The agent's own process on the fake phone (the launcher execs it in place).
pid_t agentPid(AgentPeer& p) {
    for (const auto& v : p.adb.phone(AgentPeer::kSerial)["processes"].toArray()) {
        const QJsonObject o = v.toObject();
        if (o.contains("real_pid") && o["name"].toString().endsWith("kavrid")) return o["real_pid"].toInt();
    }
    return -1;
}

// Whether the agent has taken every connection waiting on its port: the kernel lists a listening
// socket's accept queue as its rx_queue.
bool acceptQueueEmpty(int port) {
    char local[16];
    std::snprintf(local, sizeof(local), ":%04X", port);
    std::istringstream lines(readFile("/proc/net/tcp"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string sl, l, r, st, queues;
        if (!(fields >> sl >> l >> r >> st >> queues) || st != "0A" || l.size() < 5 || l.substr(l.size() - 5) != local)
            continue;
        return queues.size() > 9 && std::strtoul(queues.c_str() + 9, nullptr, 16) == 0;
    }
    return false;
}

// After `adb root` the agent runs as root, and the kernel lists a socket whose owner already
// closed it as root's (uid 0, inode 0). Another app connects and closes at once, before the
// agent looks (here the agent is held up meanwhile, every time): it is turned away all the same,
// and the application's session goes on, never replaced.
TEST(KavridLiveInput, AConnectionClosedBeforeTheAgentLooksIsNotTakenForTheApplications) {
    ASSERT_EQ(getuid(), 0u) << "the agent must run as root here, as after adb root";
    LivePhone phone;
    ASSERT_TRUE(phone.start(23)) << phone.p.agentOutput();
    Frame frame;
    ASSERT_TRUE(phone.c->readFrame(&frame)) << phone.p.agentOutput();
    const pid_t agent = agentPid(phone.p);
    ASSERT_GT(agent, 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_EQ(kill(agent, SIGSTOP), 0);
        const int status = intruder(phone.p.port, false);
        ASSERT_EQ(kill(agent, SIGCONT), 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(waitUntil([&] { return acceptQueueEmpty(phone.p.port); }, 20)) << phone.p.agentOutput();
        ASSERT_TRUE(waitUntil([&] { return countOf(phone.p.agentOutput(), "owner cannot be told") == 1; }, 20))
            << phone.p.agentOutput();
    }
    // The application's connection still streams and was never replaced; the HOMEs were never
    // performed.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(phone.c->readFrame(&frame)) << phone.p.agentOutput();
    EXPECT_EQ(countOf(phone.p.agentOutput(), "client connected"), 1u) << phone.p.agentOutput();
    EXPECT_EQ(countOf(phone.p.agentOutput(), "replaces the current one"), 0u) << phone.p.agentOutput();
    EXPECT_TRUE(callsOf(phone.p, "input").empty());
}

// A phone that does not let the agent read its socket listings: no connection can be told from
// another app's. Each gets "999" with the reason, the log says why once, and the agent stays up.
TEST_F(KavridPhone, WhereTheSocketListingCannotBeReadEveryConnectionGets999WithTheReason) {
    if (!FakeAdb::canHideProcNet()) GTEST_SKIP() << "this machine lets no process have a /proc of its own";
    auto c = start({}, {{"proc_net", "unreadable"}});
    ASSERT_TRUE(c) << peer.agentOutput();
    EXPECT_EQ(header.tag, "999");
    EXPECT_EQ(header.width, zv::agent::kStreamErrorCannotTellPeer);  // the reason's place
    EXPECT_TRUE(c->waitForClose());
    AgentConnection later(peer.port);
    ASSERT_TRUE(later.readHeader(&header)) << peer.agentOutput();
    EXPECT_EQ(header.tag, "999");
    EXPECT_EQ(header.width, zv::agent::kStreamErrorCannotTellPeer);
    EXPECT_TRUE(later.waitForClose());
    EXPECT_EQ(countOf(peer.agentOutput(), "cannot read the phone's socket listing (/proc/net/tcp: "), 1u)
        << peer.agentOutput();
    EXPECT_EQ(countOf(peer.agentOutput(), "client connected"), 0u);
}

// A phone started with these settings, the agent on it and a connection with its header read.
struct RunningAgent {
    explicit RunningAgent(FakeAdb::Phone phone, const QJsonObject& settings, bool animate = false) {
        peer.animate = animate;
        connection = peer.startConnected(phone, settings, &header);
    }
    AgentPeer peer;
    std::unique_ptr<AgentConnection> connection;
    StreamHeader header;
};

void expectWholePictures(const char* abi, const char* stall) {
    SCOPED_TRACE(std::string(abi) + " stall " + stall);
    FakeAdb::Phone phone;
    phone.abi = abi;
    // Every picture a keyframe of a busy screen: pictures of many pieces each.
    RunningAgent run(phone, {{"screenrecord_stall", stall}, {"screenrecord_keyint", 1}, {"screenrecord_detail", true}},
                     true);
    ASSERT_TRUE(run.connection);
    std::vector<size_t> received;
    StreamDecoder decoder;
    int decoded = 0;
    while (received.size() < 40) {
        Frame frame;
        ASSERT_TRUE(run.connection->readFrame(&frame)) << run.peer.agentOutput();
        if (frame.payload == kKeepAlive) continue;
        received.push_back(frame.payload.size());
        std::vector<uint8_t> picture;
        int w = 0, h = 0;
        if (decoder.decode(frame, &picture, &w, &h)) ++decoded;
    }
    // The recorder logs a picture once it has flushed it, which may be after the client has it.
    std::vector<size_t> written;
    EXPECT_TRUE(waitUntil([&] { return (written = run.peer.recordedPictures()).size() >= received.size(); }, 5));
    ASSERT_GE(written.size(), received.size());
    EXPECT_EQ(received, std::vector<size_t>(written.begin(), written.begin() + received.size()))
        << run.peer.agentOutput();
    // The pictures were of several pieces each.
    EXPECT_GT(*std::min_element(received.begin(), received.end()), 2u * 4096u);
    EXPECT_EQ(decoded, 40);
    EXPECT_EQ(run.peer.agentOutput().find("starting it again"), std::string::npos) << run.peer.agentOutput();
}

// The recorder's C library writes each picture in 4 KiB pieces and a shorter rest, and a busy
// phone pauses between pieces: every picture reaches the client whole (the very bytes the
// recorder wrote for it, in order), however the writer pauses, on this machine's build and
// under qemu alike.
TEST(KavridRecorder, PicturesArriveWholeHoweverTheWriterPausesBetweenItsPieces) {
    for (const char* abi : {"x86_64", "arm64-v8a"})
        for (const char* stall : {"2 3000", "3 6000 random"}) expectWholePictures(abi, stall);
}

// The recorder is killed between two pieces of a picture (each run of this one is, at its third
// picture): that picture is left out, the log says so, and the next run's keyframe follows at
// once; every picture the client gets is one the recorder wrote whole, in order.
TEST(KavridRecorder, APictureCutByTheRecordersDeathIsLeftOutAndTheNextRunHealsAtOnce) {
    RunningAgent run({}, {{"screenrecord_mode", "dies"}, {"screenrecord_keyint", 1}, {"screenrecord_detail", true}},
                     true);
    ASSERT_TRUE(run.connection);
    std::vector<size_t> received;
    while (received.size() < 12) {
        Frame frame;
        ASSERT_TRUE(run.connection->readFrame(&frame)) << run.peer.agentOutput();
        if (frame.payload == kKeepAlive) continue;
        received.push_back(frame.payload.size());
        EXPECT_EQ(frame.type, 1);
    }
    // The recorder logs a picture once it has flushed it, which may be after the client has it.
    std::vector<size_t> written;
    EXPECT_TRUE(waitUntil([&] { return (written = run.peer.recordedPictures()).size() >= received.size(); }, 5));
    ASSERT_GE(written.size(), received.size());
    EXPECT_EQ(received, std::vector<size_t>(written.begin(), written.begin() + received.size()));
    EXPECT_NE(run.peer.agentOutput().find("ended in the middle of a picture"), std::string::npos)
        << run.peer.agentOutput();
    EXPECT_GE(callsOf(run.peer, "screenrecord").size(), 1u + 5u);  // --help, then a run per two pictures
}

// A recorder whose writes are all shorter than a pipe block (a C library with a 1 KiB buffer,
// pausing between its pieces): a picture looks whole after its first piece, and each is torn.
// The agent starts it again only a few times, says why in the log and ends the stream with
// "999"; the next connection streams screencap's pictures and the recorder is left alone.
TEST(KavridRecorder, ARecorderWhoseWritesAreShorterThanAPipeBlockIsGivenUpAfterAFewRuns) {
    RunningAgent run({},
                     {{"screenrecord_buffer", 1024},
                      {"screenrecord_stall", "1 3000"},
                      {"screenrecord_keyint", 1},
                      {"screenrecord_detail", true}},
                     true);
    ASSERT_TRUE(run.connection);
    EXPECT_EQ(run.header.tag, "264");
    bool was999 = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!was999 && std::chrono::steady_clock::now() < until) {
        Frame frame;
        if (!run.connection->readFrame(&frame, &was999)) break;
    }
    ASSERT_TRUE(was999) << run.peer.agentOutput();
    EXPECT_EQ(countOf(run.peer.agentOutput(), "giving up on it"), 1u) << run.peer.agentOutput();
    // Its --help, the first run and one run for each of the three tears allowed
    // (ScreenRecordSource::kTearsAllowed; its header clashes with Qt's emit here).
    const size_t runs = callsOf(run.peer, "screenrecord").size();
    EXPECT_LE(runs, 2u + 3u) << run.peer.agentOutput();
    AgentConnection later(run.peer.port);
    StreamHeader header;
    ASSERT_TRUE(later.readHeader(&header)) << run.peer.agentOutput();
    EXPECT_EQ(header.tag, "264");
    StreamDecoder decoder;
    std::vector<uint8_t> picture;
    int w = 0, h = 0;
    ASSERT_TRUE(nextPicture(later, decoder, &picture, &w, &h)) << run.peer.agentOutput();
    EXPECT_FALSE(callsOf(run.peer, "screencap").empty());
    EXPECT_EQ(callsOf(run.peer, "screenrecord").size(), runs);
}

// A recorder that never gives a picture and never ends (writing nothing, or bytes with no start
// code) is no still screen: the agent tries a smaller size, then streams screencap's pictures.
TEST(KavridRecorder, ARecorderThatNeverGivesAPictureIsNoStillScreen) {
    for (const char* mode : {"mute", "garbage"}) {
        SCOPED_TRACE(mode);
        RunningAgent run({}, {{"screenrecord_mode", mode}});
        ASSERT_TRUE(run.connection);
        EXPECT_EQ(run.header.tag, "264");
        StreamDecoder decoder;
        std::vector<uint8_t> picture;
        int w = 0, h = 0;
        bool shown = false;
        for (int i = 0; i < 5 && !shown; ++i) {
            Frame frame;
            ASSERT_TRUE(run.connection->readFrame(&frame)) << run.peer.agentOutput();
            shown = decoder.decode(frame, &picture, &w, &h);
        }
        ASSERT_TRUE(shown) << run.peer.agentOutput();
        EXPECT_TRUE(shows(picture, w, h, {kRed, kGreen, kBlue, kWhite}));
        // Its --help, then a run at the display's size (a smaller one is that size here).
        EXPECT_EQ(callsOf(run.peer, "screenrecord").size(), 2u);
        EXPECT_FALSE(callsOf(run.peer, "screencap").empty());
    }
}

// Android 5 and 6 ship wm and input as scripts without "#!", which only the phone's shell runs:
// the agent records the screen at the size wm tells, and keys reach the phone, on this
// machine's build and under qemu.
void expectOldToolsRun(const char* abi) {
    SCOPED_TRACE(abi);
    FakeAdb::Phone phone;
    phone.abi = abi;
    phone.sdk = 22;
    RunningAgent run(phone, {});
    ASSERT_TRUE(run.connection);
    EXPECT_EQ(run.header.width, 720);
    EXPECT_EQ(run.header.height, 1280);
    ASSERT_TRUE(run.connection->sendInput(kInputHome, 0, 0));  // HOME
    ASSERT_TRUE(waitUntil([&] { return !callsOf(run.peer, "input").empty(); }, 20)) << run.peer.agentOutput();
    EXPECT_EQ(callsOf(run.peer, "input")[0], "input [keyevent] [3]");
    EXPECT_EQ(callsOf(run.peer, "wm"), std::vector<std::string>{"wm [size]"});
    EXPECT_FALSE(callsOf(run.peer, "screenrecord").empty()) << run.peer.agentOutput();
    EXPECT_TRUE(callsOf(run.peer, "screencap").empty());
}

TEST(KavridOldPhones, ToolsWithoutAShebangLineRunThroughThePhonesShell) {
    for (const char* abi : {"x86_64", "armeabi-v7a"}) expectOldToolsRun(abi);
}

// The display's size and rotation come from one source, read once per stream: a panel bound to
// no display listed first, or a wm size that disagrees with the input viewport, neither turns
// the picture nor makes the agent end the stream again and again.
TEST(KavridDisplay, TheDisplayIsReadFromOneSourceAndADisagreementIsSettledOnce) {
    struct Case {
        const char* name;
        QJsonObject settings;
        int width, height;
    };
    const std::vector<Case> cases = {
        {"unbound panel first, turned", {{"rotation", 1}, {"unbound_touch_first", true}}, 1280, 720},
        {"unbound panel first, old version", {{"rotation", 3}, {"unbound_touch_first", true}}, 1280, 720},
        {"wm size disagrees with the viewport", {{"viewport_size", "720x1200"}}, 720, 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAdb::Phone phone;
        if (std::string(c.name).find("old") != std::string::npos) phone.sdk = 25;
        RunningAgent run(phone, c.settings);
        ASSERT_TRUE(run.connection);
        EXPECT_EQ(run.header.tag, "264");
        EXPECT_EQ(run.header.width, c.width);
        EXPECT_EQ(run.header.height, c.height);
        // Three seconds of stream (three watches of the display) without a "999".
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            Frame frame;
            bool was999 = false;
            ASSERT_TRUE(run.connection->readFrame(&frame, &was999)) << "999: " << was999 << run.peer.agentOutput();
        }
    }
}

// Where the phone's screenrecord takes a longer --time-limit, or 0 for none, the agent asks for
// it (its --help tells); elsewhere it asks nothing and starts each run again.
TEST(KavridRecorder, AsksTheRecorderForItsLongestRun) {
    struct Case {
        QJsonObject settings;
        std::vector<std::string> limit;
    };
    const std::vector<Case> cases = {
        {{{"screenrecord_limit", 180}}, {}},
        {{{"screenrecord_limit", 180}, {"screenrecord_unlimited", true}}, {"[--time-limit]", "[0]"}},
        {{{"screenrecord_limit", 1800}}, {"[--time-limit]", "[1800]"}},
    };
    for (const Case& c : cases) {
        RunningAgent run({}, c.settings);
        ASSERT_TRUE(run.connection);
        StreamDecoder decoder;
        std::vector<uint8_t> picture;
        int w = 0, h = 0;
        ASSERT_TRUE(nextPicture(*run.connection, decoder, &picture, &w, &h)) << run.peer.agentOutput();
        std::string expected = "screenrecord [--output-format=h264] [--size] [720x1280] [--bit-rate] [8000000]";
        for (const std::string& a : c.limit) expected += " " + a;
        expected += " [-]";
        const std::vector<std::string> runs = callsOf(run.peer, "screenrecord");
        ASSERT_EQ(runs.size(), 2u) << run.peer.agentOutput();
        EXPECT_EQ(runs[0], "screenrecord [--help]");
        EXPECT_EQ(runs[1], expected);
    }
}

TEST(KavridArguments, RefusesABadPort) {
    for (const char* port : {"x", "0", "65536", "123456", "-1"}) {
        PeerProcess agent;
        std::string out = makeTempDir("kavrid-args") + "/out.txt";
        ASSERT_TRUE(agent.start({std::string(ZV_TEST_RESOURCES_DIR) + "/kavmod17.zrv", port}, {}, out));
        EXPECT_EQ(agent.wait(10), 2 << 8) << port;
        EXPECT_NE(readFile(out).find("usage: kavrid PORT"), std::string::npos) << readFile(out);
    }
}

}  // namespace
}  // namespace zvtest
