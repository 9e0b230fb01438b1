#pragma once
// Who is at the other end of a connection on 127.0.0.1: the owner uid of the peer's own socket, as
// the kernel lists every TCP socket in /proc/net/tcp and /proc/net/tcp6 (readable by the shell on
// every Android version). Any app with network permission can connect to a port on the phone's
// loopback; the application's `adb forward` arrives from adbd, which runs with the uid the agent
// itself was started with (the shell, 2000, or root after `adb root`).
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string>

namespace zv::agent {

// The uid in a /proc/net/tcp or tcp6 listing of the socket whose local address is `local` and
// whose remote address is `remote` (IPv4 addresses are also found as IPv4-mapped IPv6 addresses of
// a tcp6 listing). nullopt when the listing has no such socket, or only one that no process holds
// any more (inode 0: a socket its owner closed, or one in TIME_WAIT), whose uid the kernel prints
// as 0 on most kernels whoever owned it.
std::optional<uid_t> socketOwner(const std::string& listing, const sockaddr* local, const sockaddr* remote);

// Who owns the peer's end of a connected socket.
struct PeerOwner {
    // The owner's uid; nullopt when the listings do not tell it (the peer already closed its end,
    // or is gone).
    std::optional<uid_t> uid;
    // Not empty when the listings could not be read at all (why): nobody can be told from anybody.
    std::string unreadable;
};
PeerOwner peerOwner(int fd);

}  // namespace zv::agent
