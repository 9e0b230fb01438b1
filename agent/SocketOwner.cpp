#include "agent/SocketOwner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace zv::agent {

namespace {

// An address as the listing prints it: the 32-bit words of the address in the machine's own order
// as hexadecimal (one word for IPv4, four for IPv6), a colon, the port as hexadecimal.
struct Endpoint {
    uint32_t words[4] = {0, 0, 0, 0};
    int count = 0;  // 1 for IPv4, 4 for IPv6
    unsigned port = 0;
    bool operator==(const Endpoint& o) const {
        return count == o.count && port == o.port && std::memcmp(words, o.words, sizeof(words)) == 0;
    }
};

std::optional<Endpoint> fromSockaddr(const sockaddr* a, bool mapped) {
    Endpoint e;
    if (a->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a);
        e.port = ntohs(in->sin_port);
        if (!mapped) {
            e.count = 1;
            std::memcpy(&e.words[0], &in->sin_addr, 4);
            return e;
        }
        // ::ffff:a.b.c.d
        uint8_t bytes[16] = {0};
        bytes[10] = bytes[11] = 0xff;
        std::memcpy(bytes + 12, &in->sin_addr, 4);
        e.count = 4;
        std::memcpy(e.words, bytes, 16);
        return e;
    }
    if (a->sa_family == AF_INET6 && mapped) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
        e.port = ntohs(in6->sin6_port);
        e.count = 4;
        std::memcpy(e.words, &in6->sin6_addr, 16);
        return e;
    }
    return std::nullopt;
}

std::optional<Endpoint> parseEndpoint(const std::string& text) {
    const size_t colon = text.find(':');
    if (colon != 8 && colon != 32) return std::nullopt;
    Endpoint e;
    e.count = static_cast<int>(colon / 8);
    for (int i = 0; i < e.count; ++i) {
        const std::string word = text.substr(static_cast<size_t>(i) * 8, 8);
        char* end = nullptr;
        e.words[i] = static_cast<uint32_t>(std::strtoul(word.c_str(), &end, 16));
        if (*end) return std::nullopt;
    }
    char* end = nullptr;
    e.port = static_cast<unsigned>(std::strtoul(text.c_str() + colon + 1, &end, 16));
    if (*end || end == text.c_str() + colon + 1) return std::nullopt;
    return e;
}

// The whole listing at path; false (and why) when it cannot be opened or read.
bool readListing(const char* path, std::string* text, std::string* why) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    text->clear();
    char buffer[16384];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            *why = std::string(path) + ": " + std::strerror(error);
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0) break;
        text->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

}  // namespace

std::optional<uid_t> socketOwner(const std::string& listing, const sockaddr* local, const sockaddr* remote) {
    std::istringstream lines(listing);
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
        std::istringstream fields(line);
        std::string sl, localText, remoteText, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> sl >> localText >> remoteText >> state >> queues >> timer >> retransmits >> uid >> timeout >>
              inode))
            continue;
        const auto l = parseEndpoint(localText), r = parseEndpoint(remoteText);
        if (!l || !r) continue;
        const bool mapped = l->count == 4;
        const auto wantLocal = fromSockaddr(local, mapped), wantRemote = fromSockaddr(remote, mapped);
        if (!wantLocal || !wantRemote || !(*l == *wantLocal) || !(*r == *wantRemote)) continue;
        // No process holds this socket any more: the uid printed is not its owner's (a closing
        // socket shows 0, root's). A live socket of the same addresses may still follow.
        if (inode == "0") continue;
        char* end = nullptr;
        const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
        if (*end || end == uid.c_str()) continue;
        return static_cast<uid_t>(value);
    }
    return std::nullopt;
}

PeerOwner peerOwner(int fd) {
    PeerOwner owner;
    sockaddr_storage ours{}, theirs{};
    socklen_t oursLength = sizeof(ours), theirsLength = sizeof(theirs);
    // A peer that has already gone: nothing to tell.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0)
        return owner;
    // The peer's socket has the peer's address as its local one and ours as its remote one.
    const auto* local = reinterpret_cast<const sockaddr*>(&theirs);
    const auto* remote = reinterpret_cast<const sockaddr*>(&ours);
    std::string text, why, unreadable;
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (!readListing(path, &text, &why)) {
            // A kernel without IPv6 has no tcp6 listing, and no IPv6 socket either.
            const bool noIpv6 = errno == ENOENT && std::strcmp(path, "/proc/net/tcp6") == 0;
            if (!noIpv6 && unreadable.empty()) unreadable = why;
            continue;
        }
        if ((owner.uid = socketOwner(text, local, remote))) return owner;
    }
    // Not listed where the listings could be read: the peer may be in the one that could not.
    owner.unreadable = unreadable;
    return owner;
}

}  // namespace zv::agent
