// The agent program against a real X server (Xvfb) showing phonescreen's four colour quadrants.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "tests/agent/AgentPeer.h"
#include "tests/support/TestSupport.h"

namespace zvtest {
namespace {

struct Rgb {
    int r, g, b;
};

// Pixel at (x, y) of a B, G, R, A picture.
Rgb pixelAt(const std::vector<uint8_t>& bgra, int width, int x, int y) {
    const uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
    return {p[2], p[1], p[0]};
}

bool near(Rgb a, Rgb b) {
    return std::abs(a.r - b.r) <= 24 && std::abs(a.g - b.g) <= 24 && std::abs(a.b - b.b) <= 24;
}

bool showsQuadrants(const std::vector<uint8_t>& bgra, int w, int h) {
    return near(pixelAt(bgra, w, w / 4, h / 4), {255, 0, 0}) &&
           near(pixelAt(bgra, w, 3 * w / 4, h / 4), {0, 255, 0}) &&
           near(pixelAt(bgra, w, w / 4, 3 * h / 4), {0, 0, 255}) &&
           near(pixelAt(bgra, w, 3 * w / 4, 3 * h / 4), {255, 255, 255});
}

// NAL unit types of an Annex-B access unit, in order.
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

// True when every expected line starts a line of the log, in this order.
bool containsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const std::string& line : lines)
        if (at < expected.size() && line.rfind(expected[at], 0) == 0) ++at;
    return at == expected.size();
}

// Reads frames until one decodes; false when the stream ends first.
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

class KavridTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(peer.startScreen(&error)) << error;
    }

    // Starts the agent (env as for AgentPeer::startAgent), connects and reads the stream header.
    std::unique_ptr<AgentConnection> connectToAgent(StreamHeader* header, std::vector<std::string> env = {}) {
        if (!peer.startAgent(std::move(env))) return nullptr;
        auto c = std::make_unique<AgentConnection>(peer.port);
        return c->readHeader(header) ? std::move(c) : nullptr;
    }

    AgentPeer peer;
    StreamHeader header;
};

TEST_F(KavridTest, StreamsTheScreenAsH264WithParameterSetsFirst) {
    auto c = connectToAgent(&header);
    ASSERT_TRUE(c) << peer.agentOutput();
    EXPECT_EQ(header.tag, "264");
    EXPECT_EQ(header.width, 720);
    EXPECT_EQ(header.height, 1280);

    StreamDecoder decoder;
    std::vector<uint8_t> picture;
    int w = 0, h = 0;
    Frame first;
    ASSERT_TRUE(nextPicture(*c, decoder, &picture, &w, &h, &first)) << peer.agentOutput();
    // The very first access unit carries SPS and PPS ahead of its IDR picture and decodes alone.
    std::vector<int> types = nalTypes(first.payload);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[0], 7);
    EXPECT_EQ(types[1], 8);
    EXPECT_EQ(types.back(), 5);
    EXPECT_EQ(first.type, 1);
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 1280);
    EXPECT_TRUE(showsQuadrants(picture, w, h));
    // Later frames are decodable pictures too.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(nextPicture(*c, decoder, &picture, &w, &h));
        EXPECT_TRUE(showsQuadrants(picture, w, h));
    }
}

TEST_F(KavridTest, PerformsPointerKeyAndCharacterPackets) {
    auto c = connectToAgent(&header);
    ASSERT_TRUE(c) << peer.agentOutput();
    struct Case {
        std::vector<std::array<int32_t, 3>> packets;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {{{513, 100, 200}, {514, 100, 200}}, {"down 100 200", "up 100 200"}},
        {{{513, 300, 400}, {512, 310, 420}, {514, 320, 440}}, {"down 300 400", "move 310 420", "up 320 440"}},
        {{{513, -50, 5000}, {514, 9999, -3}}, {"down 0 1279", "up 719 0"}},  // kept on the screen
        {{{99, 1, 2}}, {}},                                                  // unknown type: ignored
        {{{21, 97, 0}}, {"key a"}},
        {{{21, 65, 0}}, {"key A"}},
        {{{21, 0xe9, 0}}, {"key eacute"}},  // not on the keyboard map: a spare key is used
        {{{21, 0x4e2d, 0}}, {"key U4E2D"}},
        {{{22, 13, 0}}, {"key Return"}},
        {{{22, 8, 0}}, {"key BackSpace"}},
        {{{22, 46, 0}}, {"key Delete"}},
        {{{22, 37, 0}}, {"key Left"}},
        {{{22, 39, 0}}, {"key Right"}},
        {{{22, 38, 0}}, {"wheel up"}},
        {{{22, 40, 0}}, {"wheel down"}},
        {{{1, 0, 0}}, {"key Home"}},
        {{{2, 0, 0}}, {"key Escape"}},
        {{{3, 0, 0}}, {"key Menu"}},
        {{{13, 0, 0}}, {"key XF86PowerOff"}},
    };
    std::vector<std::string> expected;
    for (const Case& k : cases) {
        for (const auto& p : k.packets) ASSERT_TRUE(c->sendInput(p[0], p[1], p[2]));
        expected.insert(expected.end(), k.lines.begin(), k.lines.end());
    }
    EXPECT_TRUE(waitUntil([&] { return containsInOrder(peer.events(), expected); }, 20))
        << readFile(peer.eventsFile) << peer.agentOutput();
    EXPECT_NE(peer.agentOutput().find("ignored input of type 99"), std::string::npos);
}

// Each key packet reaches the focused window as one press and then one release of its key,
// nothing before the press. (A second client that watches the same window, as xev does, is
// shown a release ahead of each press by Xvfb; xdotool's keys look the same there.)
TEST_F(KavridTest, EachKeyIsAPressThenARelease) {
    auto c = connectToAgent(&header);
    ASSERT_TRUE(c) << peer.agentOutput();
    const std::vector<std::array<int32_t, 3>> packets = {{21, 97, 0}, {22, 13, 0}, {1, 0, 0}, {21, 0xe9, 0}};
    const std::vector<std::string> expected = {"key a",    "release a",    "key Return", "release Return",
                                               "key Home", "release Home", "key eacute", "release eacute"};
    for (const auto& p : packets) ASSERT_TRUE(c->sendInput(p[0], p[1], p[2]));
    auto keyLines = [&] {
        std::vector<std::string> out;
        for (const std::string& line : peer.events())
            if (line.rfind("key ", 0) == 0 || line.rfind("release ", 0) == 0) out.push_back(line);
        return out;
    };
    EXPECT_TRUE(waitUntil([&] { return keyLines().size() >= expected.size(); }, 20))
        << readFile(peer.eventsFile);
    waitUntil([] { return false; }, 0.3);  // nothing more comes
    EXPECT_EQ(keyLines(), expected) << peer.agentOutput() << readFile(peer.eventsFile);
}

TEST_F(KavridTest, GivesBorrowedKeysBackWhenTheClientGoes) {
    const unsigned long eacute = 0xe9;
    ASSERT_FALSE(peer.keyboardHas(eacute)) << "the keyboard map already has the test's character";
    {
        auto c = connectToAgent(&header);
        ASSERT_TRUE(c) << peer.agentOutput();
        ASSERT_TRUE(c->sendInput(21, 0xe9, 0));
        ASSERT_TRUE(waitUntil([&] { return containsInOrder(peer.events(), {"key eacute"}); }, 10));
        EXPECT_TRUE(peer.keyboardHas(eacute));
    }
    EXPECT_TRUE(waitUntil([&] { return !peer.keyboardHas(eacute); }, 10));
}

TEST_F(KavridTest, NewConnectionReplacesTheCurrentOne) {
    auto first = connectToAgent(&header);
    ASSERT_TRUE(first) << peer.agentOutput();
    AgentConnection second(peer.port);
    EXPECT_TRUE(first->waitForClose());
    ASSERT_TRUE(second.readHeader(&header));
    EXPECT_EQ(header.tag, "264");
    StreamDecoder decoder;
    std::vector<uint8_t> picture;
    int w = 0, h = 0;
    ASSERT_TRUE(nextPicture(second, decoder, &picture, &w, &h));
    EXPECT_TRUE(showsQuadrants(picture, w, h));
}

TEST_F(KavridTest, LostDisplayClosesTheStreamAndLaterClientsGet999) {
    auto c = connectToAgent(&header);
    ASSERT_TRUE(c) << peer.agentOutput();
    Frame frame;
    ASSERT_TRUE(c->readFrame(&frame));
    peer.screen.stop();
    peer.xvfb.stop();
    EXPECT_TRUE(c->waitForClose());
    AgentConnection later(peer.port);
    ASSERT_TRUE(later.readHeader(&header));
    EXPECT_EQ(header.tag, "999");
    EXPECT_TRUE(later.waitForClose());
    EXPECT_TRUE(peer.agent.running());
}

TEST_F(KavridTest, UsesTheLevelLibraryAskedFor) {
    ASSERT_TRUE(connectToAgent(&header, {"KAVRID_MODULE=23"})) << peer.agentOutput();
    EXPECT_EQ(header.tag, "264");
    std::string out = peer.agentOutput();
    EXPECT_NE(out.find("kavmod23.zrv"), std::string::npos) << out;
    EXPECT_NE(out.find("level 23"), std::string::npos) << out;
}

// Odd sides are rounded down to even (I420 halves both), and a 16-bit screen is converted.
TEST(KavridScreens, ServesOddSizesAndOtherPixelFormats) {
    struct Case {
        int width, height, depth;
        int streamWidth, streamHeight;
    };
    for (const Case& k : {Case{721, 1281, 24, 720, 1280}, Case{480, 800, 16, 480, 800}}) {
        SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height) + "x" +
                     std::to_string(k.depth));
        AgentPeer peer(k.width, k.height, k.depth);
        std::string error;
        ASSERT_TRUE(peer.startScreen(&error)) << error;
        ASSERT_TRUE(peer.startAgent());
        AgentConnection c(peer.port);
        StreamHeader header;
        ASSERT_TRUE(c.readHeader(&header)) << peer.agentOutput();
        EXPECT_EQ(header.tag, "264");
        EXPECT_EQ(header.width, k.streamWidth);
        EXPECT_EQ(header.height, k.streamHeight);
        StreamDecoder decoder;
        std::vector<uint8_t> picture;
        int w = 0, h = 0;
        ASSERT_TRUE(nextPicture(c, decoder, &picture, &w, &h));
        EXPECT_EQ(w, k.streamWidth);
        EXPECT_EQ(h, k.streamHeight);
        EXPECT_TRUE(showsQuadrants(picture, w, h));
    }
}

// Failures before streaming: the client gets "999", the connection closes, the agent goes on
// answering later clients.
TEST(KavridRefusal, Answers999WhenTheScreenCannotBeServed) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool agentAlone;  // the program copied away from its libraries
        const char* logged;
    };
    const Case cases[] = {
        {"no X server", {"KAVRID_DISPLAY=:4999"}, false, "cannot open display \":4999\""},
        {"library missing", {"KAVRID_DISPLAY=:4999"}, true, "agent library not found"},
        {"unknown level", {"KAVRID_DISPLAY=:4999", "KAVRID_MODULE=99"}, false, "no agent library of level"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AgentPeer peer;
        std::string program;
        if (k.agentAlone) {
            program = peer.dir + "/kavrid";
            std::filesystem::copy_file(AgentPeer::agentProgram(), program);
        }
        ASSERT_TRUE(peer.startAgent(k.env, program));
        for (int round = 0; round < 2; ++round) {
            AgentConnection c(peer.port);
            ASSERT_TRUE(c.connected()) << peer.agentOutput();
            StreamHeader header;
            ASSERT_TRUE(c.readHeader(&header));
            EXPECT_EQ(header.tag, "999");
            EXPECT_TRUE(c.waitForClose());
        }
        EXPECT_NE(peer.agentOutput().find(k.logged), std::string::npos) << peer.agentOutput();
        EXPECT_TRUE(peer.agent.running());
    }
}

TEST(KavridStart, TakesThePortOnceAnEarlierHolderLetsGo) {
    AgentPeer peer;
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(peer.port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    ASSERT_TRUE(peer.startAgent({"KAVRID_DISPLAY=:4999"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(holder);
    AgentConnection c(peer.port);
    StreamHeader header;
    ASSERT_TRUE(c.readHeader(&header)) << peer.agentOutput();
    EXPECT_EQ(header.tag, "999");
}

TEST(KavridArguments, RefusesABadPort) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"abc"}, {"0"}, {"70000"}, {"-5", "release", "1", "A1B2C3", ""}}) {
        std::vector<std::string> argv = {AgentPeer::agentProgram()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string log = makeTempDir("kavrid-args") + "/out.txt";
        PeerProcess p;
        ASSERT_TRUE(p.start(argv, {"KAVRID_DISPLAY=:4999"}, log));
        int status = p.wait(10);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_NE(readFile(log).find("usage"), std::string::npos);
    }
}

}  // namespace
}  // namespace zvtest
