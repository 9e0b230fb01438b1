#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/TestSupport.h"

namespace zvtest {

// The agent port of slot 1 is fixed. The tests that forward it hold a lock against each other,
// but a run in another build folder may hold the port too: wait for it rather than clash.
inline bool waitForFreeAgentPort(int port = 18858, double seconds = 240) {
    return waitUntil(
        [port] {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) return false;
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            return free;
        },
        seconds);
}

}  // namespace zvtest
