// kavrid: the phone-side agent. Serves the screen of an X display as an H.264 stream over TCP and
// performs the input packets it receives.
//
//   kavrid PORT release SOFT IDENTITY [more arguments, e.g. the trailing empty one]
//
// PORT is the decimal TCP port to listen on; "release", SOFT and IDENTITY are only shown in the
// start-up line. Settings come from the environment, because the application passes exactly the
// arguments above:
//   KAVRID_DISPLAY  X display to capture and drive (default: $DISPLAY, else ":0")
//   KAVRID_FPS      pictures per second, 1 to 60 (default 30); unchanged screens are sent too
//   KAVRID_BIND     IPv4 address to listen on (default 127.0.0.1, where the adb forward arrives;
//                   0.0.0.0 for every interface)
//   KAVRID_MODULE   which library to use: "" (kavrid.so, default), 16, 17, 20 or 23 (kavridNN.so)
//
// Per connection: the 15-byte header "264", width, height (the screen's, each rounded down to even)
// and the frame rate; then per captured picture a 5-byte frame header (type 1 for a key frame with
// SPS and PPS ahead of it, 0 otherwise; the length) and one H.264 access unit. A client that does
// not keep up gets fewer pictures. When the screen cannot be opened or captured the client gets
// "999" after half a second (the application reconnects at once on it) and the connection closes;
// when the screen goes away during streaming the connection just closes. A new connection
// replaces the current one.
//
// The screen side lives in the library, looked up beside this program as kavrid.so (its name on
// the phone) or kavmod.zrv (its name among the application's resources). Without it the agent
// still listens, says so on standard output, and answers every client with "999".
//
// Input: pointer down/move/up are button 1 at the packet's position; the keys home, back, menu
// and power are the X keys Home, Escape, Menu and XF86PowerOff; type 22 codes 38 and 40 (sent for
// the wheel) scroll with buttons 4 and 5; other type 22 codes are Windows virtual keys (Return,
// BackSpace, Delete, arrows, ...); type 21 types the character. Other types are ignored and told
// once per connection.
//
// Every line on standard output is flushed at once: the application copies it into the phone's log.
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/AgentServer.h"
#include "agent/KavridModuleLoader.h"

namespace {

std::string env(const char* name) {
    const char* value = getenv(name);
    return value ? value : "";
}

// Outside text shown in the log: printable word characters only, bounded.
std::string printable(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == ':')
            out += c;
        if (out.size() >= 32) break;
    }
    return out;
}

bool parseInt(const std::string& text, int low, int high, int* value) {
    if (text.empty() || text.size() > 6) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    int v = std::stoi(text);
    if (v < low || v > high) return false;
    *value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);  // a client that goes away is noticed by the failed send
    // A shell that starts the agent in the background may have set these to be ignored; the
    // agent is meant to end on them.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);

    int port = 0;
    if (argc < 2 || !parseInt(argv[1], 1, 65535, &port)) {
        std::printf("kavrid: usage: kavrid PORT release SOFT IDENTITY (PORT from 1 to 65535)\n");
        return 2;
    }
    std::string soft = argc > 3 ? printable(argv[3]) : "";
    std::string identity = argc > 4 ? printable(argv[4]) : "";

    zv::AgentOptions options;
    options.display = env("KAVRID_DISPLAY");
    if (options.display.empty()) options.display = env("DISPLAY");
    if (options.display.empty()) options.display = ":0";
    std::string fps = env("KAVRID_FPS");
    if (!fps.empty() && !parseInt(fps, 1, 60, &options.fps))
        std::printf("kavrid: KAVRID_FPS \"%s\" is not 1 to 60; using %d\n", printable(fps).c_str(),
                    options.fps);
    if (!env("KAVRID_BIND").empty()) options.bindAddress = env("KAVRID_BIND");

    const KavridModuleApi* module = nullptr;
    std::string modulePath, moduleProblem;
    if (!zv::KavridModuleLoader::load(env("KAVRID_MODULE"), &module, &modulePath, &moduleProblem))
        std::printf("kavrid: error: %s; every client will get 999\n", moduleProblem.c_str());

    zv::AgentServer server(module, moduleProblem, options);
    std::string error;
    if (!server.listen(port, &error)) {
        std::printf("kavrid: error: %s\n", error.c_str());
        return 1;
    }
    std::printf("kavrid: listening on %s:%d (soft %s, identity %s), display %s, %d fps, library %s\n",
                options.bindAddress.c_str(), port, soft.c_str(), identity.c_str(), options.display.c_str(),
                options.fps, module ? modulePath.c_str() : "none");
    if (module) std::printf("kavrid: %s\n", module->description);
    server.run();
    return 0;
}
