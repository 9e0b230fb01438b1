#pragma once
// Standard output as bionic's stdio buffers it for a pipe, for the fake phone's screenrecord and
// the agent benchmark's: a buffer of the pipe's block size (bionic asks fstat; 4 KiB), fwrite
// writing whole pieces of it straight from the data and keeping the rest, fflush writing that
// rest. A busy phone's pauses between two pieces are played by spinning, so the writer looks
// running (waiting for a processor) throughout, as a preempted thread does. Each flush ends a
// picture: its size (with the parameter sets written unflushed before it) is appended to
// phone-state/screenrecord-pictures.log.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peers/fakephone/PhoneState.h"

namespace zvtest::fakephone {

// Writes all of data to fd, through interruptions; false when the reader is gone.
inline bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

class BionicStdout {
  public:
    // stall: "N USEC" or "N USEC random" (phone-state/screenrecord-stall), or empty.
    // buffer: the size of the C library's buffer when it is not the pipe's block size (a C
    // library with a fixed BUFSIZ, phone-state/screenrecord-buffer), 0 for bionic's.
    explicit BionicStdout(const std::string& stall, size_t buffer = 0) {
        struct stat st {};
        size_ = fstat(1, &st) == 0 && st.st_blksize > 0 ? static_cast<size_t>(st.st_blksize) : 1024;
        if (buffer > 0) size_ = buffer;
        std::istringstream in(stall);
        std::string how;
        in >> every_ >> stallUs_ >> how;
        random_ = how == "random";
        std::srand(static_cast<unsigned>(getpid()));
    }
    // fwrite: fills a partly filled buffer and writes it, then whole pieces straight from the
    // data, then keeps the rest.
    bool fwrite(const uint8_t* p, size_t n) {
        while (n > 0) {
            if (!buffer_.empty() && buffer_.size() + n > size_) {
                const size_t fill = size_ - buffer_.size();
                buffer_.insert(buffer_.end(), p, p + fill);
                p += fill, n -= fill;
                if (!writeBuffer()) return false;
            } else if (buffer_.empty() && n >= size_) {
                if (!piece(p, size_)) return false;
                p += size_, n -= size_;
            } else {
                buffer_.insert(buffer_.end(), p, p + n);
                n = 0;
            }
        }
        return true;
    }
    // Writes what the buffer holds; each flush ends a picture, whose size (with the parameter
    // sets that went out with it) goes to phone-state/screenrecord-pictures.log.
    bool fflush() {
        const bool ok = writeBuffer();
        if (ok && written_ > 0) std::ofstream(stateDir() + "/screenrecord-pictures.log", std::ios::app) << written_ << "\n";
        written_ = 0;
        return ok;
    }
    size_t pieceSize() const { return size_; }
    // Writes the whole pieces of the first `n` bytes of a buffer and dies (the phone killed the
    // recorder).
    [[noreturn]] void dieWithin(const uint8_t* p, size_t n) {
        fwrite(p, n - n % size_);
        kill(getpid(), SIGKILL);
        _exit(137);
    }

  private:
    bool writeBuffer() {
        const bool ok = buffer_.empty() || piece(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }
    bool piece(const uint8_t* p, size_t n) {
        ++pieces_;
        written_ += n;
        if (every_ > 0 && stallUs_ > 0 && (random_ ? std::rand() % every_ == 0 : pieces_ % every_ == 0)) {
            // Preempted, not asleep: the thread keeps wanting a processor.
            const long long us = random_ ? std::rand() % (stallUs_ + 1) : stallUs_;
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        return writeAll(1, p, n);
    }
    size_t size_ = 4096;
    size_t written_ = 0;  // since the last flush
    std::vector<uint8_t> buffer_;
    long long pieces_ = 0;
    int every_ = 0;
    long long stallUs_ = 0;
    bool random_ = false;
};

}  // namespace zvtest::fakephone
