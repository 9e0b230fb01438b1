// A long run of hostile agents against one stream client, reused as a phone window reuses its
// own: streams of our encoder with bytes changed, inserted or cut, random sizes and lengths,
// "999" headers, and agents that fall silent or hang up. Every stream must end in a failure
// notification within a few seconds, success may come once per connection at most, and the
// sizes read stay within a phone screen's bounds. Prints the process's threads, descriptors and
// resident memory every 100 streams; exits 1 when a stream hung or a bound was broken. Run
// through bench/run-stream-mutation; `--streams N` (default 2000) and `--seed S` change the run.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench/ProcessFigures.h"
#include "tests/stream/stream_client_support.h"

namespace {

using zvtest::Bytes;
using zvtest::FakeAgent;
using namespace zvtest::stream;

bool waitUntil(const std::function<bool()>& predicate, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        zv::dispatch::sleepFor(0.001);
    }
    return true;
}

struct Stream {
    Bytes bytes;
    bool hangUp;  // else the agent falls silent and holds the connection
};

// One hostile stream from the generator.
Stream mutant(std::mt19937& rng, const Bytes& valid) {
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    Stream s{valid, rng() % 2 == 0};
    Bytes& b = s.bytes;
    switch (rng() % 6) {
        case 0:  // bytes changed anywhere
            for (size_t i = 0, n = 1 + pick(16); i < n; ++i) b[pick(b.size())] = static_cast<uint8_t>(rng());
            break;
        case 1:  // bytes changed in the headers
            for (size_t i = 0, n = 1 + pick(4); i < n; ++i) b[pick(40)] = static_cast<uint8_t>(rng());
            break;
        case 2:  // cut short
            b.resize(pick(b.size()));
            break;
        case 3: {  // bytes inserted
            Bytes junk(1 + pick(64));
            for (auto& x : junk) x = static_cast<uint8_t>(rng());
            b.insert(b.begin() + static_cast<ptrdiff_t>(pick(b.size())), junk.begin(), junk.end());
            break;
        }
        case 4: {  // any size, any length
            Bytes head =
                zvtest::streamHeader("264", static_cast<int32_t>(rng()), static_cast<int32_t>(rng()));
            std::copy(head.begin(), head.end(), b.begin());
            if (rng() % 2) {
                Bytes frame = zvtest::frameHeader(static_cast<int32_t>(rng()));
                std::copy(frame.begin(), frame.end(), b.begin() + zv::agent::kStreamHeaderSize);
            }
            break;
        }
        default:  // the agent's error, or another tag, and whatever follows
            std::memcpy(b.data(), rng() % 2 ? "999" : "abc", 3);
            break;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int streams = 2000;
    unsigned seed = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--streams")) streams = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--seed"))
            seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    zv::dispatch::setMainThread();
    std::printf("stream mutation run: %d streams, seed %u\n", streams, seed);

    Bytes valid = zvtest::streamHeader("264", W, H);
    for (int i = 0; i < 8; ++i) {
        Bytes f = zvtest::framed(knownStream().moving[static_cast<size_t>(i)]);
        valid.insert(valid.end(), f.begin(), f.end());
    }

    std::mutex m;
    Stream current;
    FakeAgent agent([&](int fd, int) {
        Stream s;
        {
            std::lock_guard lk(m);
            s = current;
        }
        zvtest::sendAll(fd, s.bytes);
        if (!s.hangUp) zvtest::recvUntilClosed(fd);
    });
    agent.start();

    Client client("serial-mutation");
    client.zvs->setStallTimeoutForTesting(0.2);
    std::mt19937 rng(seed);
    int hung = 0, outOfBounds = 0, successes = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int n = 1; n <= streams; ++n) {
        {
            std::lock_guard lk(m);
            current = mutant(rng, valid);
        }
        const int failuresBefore = client.notes.failure();
        const int successesBefore = client.notes.success();
        client.connect(agent);
        const bool ended = waitUntil(
            [&] { return client.notes.failure() > failuresBefore && client.zvs->socket()->isDisconnected(); },
            5);
        if (!ended) {
            ++hung;
            std::printf("stream %d did not end (%zu bytes, %s)\n", n, current.bytes.size(),
                        current.hangUp ? "hang-up" : "silence");
        }
        const int gotSuccess = client.notes.success() - successesBefore;
        successes += gotSuccess;
        if (gotSuccess > 1 || client.zvs->v_width() > zv::ZorvelVidoSocket::kMaxVideoSide ||
            client.zvs->v_height() > zv::ZorvelVidoSocket::kMaxVideoSide) {
            ++outOfBounds;
            std::printf("stream %d: %d successes, size %dx%d\n", n, gotSuccess, client.zvs->v_width(),
                        client.zvs->v_height());
        }
        client.zvs->closeSocket();
        while (client.list->takeFirst()) {
        }
        if (n % 100 == 0) {
            const double s =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            std::printf(
                "%5d streams  %6.1f s  threads %3d  descriptors %3d  resident %6ld KiB  successes %d\n", n, s,
                zvbench::threadCount(), zvbench::descriptorCount(), zvbench::residentKiB(), successes);
            std::fflush(stdout);
        }
    }
    std::printf("%d streams: %d did not end, %d broke a bound\n", streams, hung, outOfBounds);
    return hung || outOfBounds ? 1 : 0;
}
