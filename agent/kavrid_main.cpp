// kavrid: the phone-side agent. Serves the phone's screen as an H.264 stream over TCP and performs
// the input packets it receives. Built as a static program for each processor family of phones;
// the launcher script that the application starts as /data/local/tmp/kavrid picks the one for the
// phone and runs it with its arguments:
//
//   kavrid PORT release SOFT IDENTITY [more arguments, e.g. the trailing empty one]
//
// PORT is the decimal TCP port to listen on (127.0.0.1, where the adb forward arrives); "release",
// SOFT and IDENTITY are only shown in the start-up line. Every line on standard output is flushed
// at once: the application copies it into the phone's log.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/AgentServer.h"

namespace {

// Outside text shown in the log: printable word characters only, bounded.
std::string printable(const char* text) {
    std::string out;
    for (const char* p = text; *p && out.size() < 32; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '_' || *p == '.' || *p == ':')
            out += *p;
    return out;
}

// The phone's log tells why the agent ended: a signal that ends it is told on its output first
// (SIGKILL cannot be; the application's copier tells that the output ended).
void endedBySignal(int sig) {
    const char* what = "a signal";
    switch (sig) {
        case SIGTERM: what = "SIGTERM (asked to stop)"; break;
        case SIGINT: what = "SIGINT (interrupted)"; break;
        case SIGHUP: what = "SIGHUP (its shell went away)"; break;
        case SIGQUIT: what = "SIGQUIT"; break;
        case SIGSEGV: what = "SIGSEGV (crashed: bad memory access)"; break;
        case SIGBUS: what = "SIGBUS (crashed: bad memory access)"; break;
        case SIGILL: what = "SIGILL (crashed: illegal instruction)"; break;
        case SIGFPE: what = "SIGFPE (crashed: arithmetic fault)"; break;
        case SIGABRT: what = "SIGABRT (crashed: aborted)"; break;
        default: break;
    }
    // Only async-signal-safe calls: one write, then the signal's own action.
    char line[128] = "kavrid: ending on ";
    size_t n = std::strlen(line);
    for (const char* p = what; *p && n + 2 < sizeof(line); ++p) line[n++] = *p;
    line[n++] = '\n';
    ssize_t ignored = write(1, line, n);
    (void)ignored;
    signal(sig, SIG_DFL);
    raise(sig);
}

bool parsePort(const char* text, int* port) {
    if (!*text || std::strlen(text) > 5) return false;
    for (const char* p = text; *p; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    *port = std::atoi(text);
    return *port >= 1 && *port <= 65535;
}

std::string programDir() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);  // a client that goes away is noticed by the failed send
    // A shell that starts the agent in the background may have set these to be ignored; the
    // agent is meant to end on them, saying so on its output.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        signal(sig, endedBySignal);
    // The name the application's pkill and ps look for, whatever the program file is called.
    prctl(PR_SET_NAME, "kavrid");
    // Children are found on the phone's PATH; adbd's shell sets one, a bare start may not.
    setenv("PATH", "/system/bin:/system/xbin:/vendor/bin", 0);

    int port = 0;
    if (argc < 2 || !parsePort(argv[1], &port)) {
        std::printf("kavrid: usage: kavrid PORT release SOFT IDENTITY (PORT from 1 to 65535)\n");
        return 2;
    }
    zv::agent::AgentServer server(programDir());
    std::string error;
    if (!server.listen(port, &error)) {
        std::printf("kavrid: error: %s\n", error.c_str());
        return 1;
    }
    std::printf("kavrid: listening on 127.0.0.1:%d (soft %s, identity %s), built for %s\n", port,
                argc > 3 ? printable(argv[3]).c_str() : "", argc > 4 ? printable(argv[4]).c_str() : "",
                KAVRID_ABI);
    server.run();
    return 0;
}
