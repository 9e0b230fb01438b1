#include "agent/VideoSources.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace zv::agent {

// ---------------------------------------------------------------- screenrecord

ScreenRecordSource::ScreenRecordSource(Size size, int bitRate, std::vector<std::string> extraArgs,
                                       std::string program)
    : size_(size), bitRate_(bitRate), extraArgs_(std::move(extraArgs)), program_(std::move(program)) {}

bool ScreenRecordSource::launch(std::string* error) {
    splitter_.reset();
    runGavePicture_ = false;
    runStartMs_ = nowMs();
    lastReadUs_ = nowUs();
    std::vector<std::string> argv = {program_, "--output-format=h264", "--size",
                                     std::to_string(size_.width) + "x" + std::to_string(size_.height),
                                     "--bit-rate", std::to_string(bitRate_)};
    argv.insert(argv.end(), extraArgs_.begin(), extraArgs_.end());
    argv.push_back("-");
    if (!child_.start(argv, true, error)) return false;
    fcntl(child_.outputFd(), F_SETPIPE_SZ, kPipeSize);
    // The recorder's stdio buffer is as large as the pipe's block size (bionic asks fstat), and
    // both ends of a pipe tell the same one.
    struct stat pipeStat {};
    piece_ = fstat(child_.outputFd(), &pipeStat) == 0 && pipeStat.st_blksize > 0
                 ? static_cast<size_t>(pipeStat.st_blksize)
                 : 1024;  // bionic's BUFSIZ, what it takes when fstat tells nothing
    return true;
}

bool ScreenRecordSource::start(std::string* error) { return launch(error); }

bool ScreenRecordSource::relaunch() {
    child_.closeOutput();
    std::optional<int> status = ended_ ? ended_ : child_.wait(kEndReapMs);
    ended_.reset();
    if (!status) child_.kill();
    const long long ran = nowMs() - runStartMs_;
    if (!runGavePicture_) {
        if (++emptyRuns_ >= emptyRunsAllowed_) {
            std::printf("kavrid: %s ended without a picture (status %d); giving up on it\n", program_.c_str(),
                        status.value_or(-1));
            return false;
        }
    } else {
        emptyRuns_ = 0;
    }
    std::printf("kavrid: %s ended (status %d) after %.1f s; starting it again\n", program_.c_str(),
                status.value_or(-1), ran / 1000.0);
    std::string error;
    if (!launch(&error)) {
        std::printf("kavrid: cannot start %s again: %s\n", program_.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool ScreenRecordSource::writerDone() {
    const std::optional<char> state = processState(child_.pid());
    if (!state) return nowUs() - lastReadUs_ >= kUnknownWriterPauseUs;
    // Running, or waiting for a processor (a busy phone), or in the kernel: it may write on.
    if (*state == 'R' || *state == 'D') return false;
    // Asleep, waiting for its encoder: whatever it wrote before is in the pipe, or nothing is left.
    pollfd p{child_.outputFd(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

VideoSource::Next ScreenRecordSource::next(int timeoutMs, std::vector<uint8_t>* unit, bool* keyframe) {
    using Pending = AccessUnitSplitter::Pending;
    const long long deadline = nowUs() + 1000LL * std::max(0, timeoutMs);
    const auto take = [this](const uint8_t* data, size_t size, bool key) {
        ready_.push_back({std::vector<uint8_t>(data, data + size), key});
    };
    if (unusable_) return Next::Failed;
    buffer_.resize(kPipeSize);
    while (true) {
        if (!ready_.empty()) {
            *unit = std::move(ready_.front().bytes);
            *keyframe = ready_.front().keyframe;
            ready_.pop_front();
            runGavePicture_ = true;
            return Next::Unit;
        }
        if (child_.outputFd() < 0 && !relaunch()) return Next::Failed;
        const Pending pending = splitter_.pending(piece_);
        if (pending == Pending::Whole) {
            splitter_.flush(take);
            continue;
        }
        long long wait = std::max(0LL, deadline - nowUs());
        if (pending == Pending::Unsure) wait = std::min<long long>(wait, kWriterCheckUs);
        pollfd p{child_.outputFd(), POLLIN, 0};
        const timespec pause{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
        int ready = ppoll(&p, 1, &pause, nullptr);
        if (ready < 0 && errno != EINTR) return Next::Failed;
        if (ready <= 0) {
            if (pending == Pending::Unsure && writerDone()) {
                splitter_.flush(take);
                continue;
            }
            if (nowUs() >= deadline) return Next::Idle;
            continue;
        }
        ssize_t n = read(child_.outputFd(), buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The run ended. A writer that ends by itself flushes what it wrote at its exit: a
            // picture that was a whole number of pieces is whole then. One that was killed or
            // crashed may have been cut between two pieces: the decoder must not get it, and
            // the next run's keyframe follows at once.
            child_.closeOutput();
            if (pending == Pending::Unsure) {
                ended_ = child_.wait(kEndReapMs);
                if (ended_ && !child_.endedBySignal()) {
                    splitter_.flush(take);
                } else {
                    std::printf("kavrid: %s ended in the middle of a picture; left it out, the next run begins "
                                "with a whole one\n",
                                program_.c_str());
                    splitter_.reset();
                }
            }
            continue;
        }
        lastReadUs_ = nowUs();
        splitter_.feed(buffer_.data(), static_cast<size_t>(n), take);
        if (splitter_.tornCount() != tornSeen_) {
            // A picture was taken as whole while its writer had not finished it: the decoder got
            // it cut short. A new run starts with a fresh keyframe that mends the screen.
            tornSeen_ = splitter_.tornCount();
            child_.kill();
            child_.closeOutput();
            const long long now = nowMs();
            if (now - lastTearMs_ > kTearWindowMs) tearsInARow_ = 0;
            lastTearMs_ = now;
            if (++tearsInARow_ > kTearsAllowed) {
                // Its writes are not pieces of a buffer of the pipe's block size (shorter ones,
                // or pauses within a piece): starting it again would tear the next ones too.
                std::printf("kavrid: %s went on with a picture already sent as whole %d times in a row: its "
                            "writes are not the %zu-byte pieces its pictures are told whole by; giving up on it\n",
                            program_.c_str(), tearsInARow_, piece_);
                unusable_ = true;
                return Next::Failed;
            }
            std::printf("kavrid: %s went on with a picture already sent as whole; starting it again for a "
                        "fresh keyframe\n",
                        program_.c_str());
            emptyRuns_ = 0;
            runGavePicture_ = true;
        }
    }
}

// ---------------------------------------------------------------- screencap

ScreenCapSource::ScreenCapSource(int maxLong, int fps, std::string program)
    : maxLong_(maxLong), fps_(fps), program_(std::move(program)) {}

bool ScreenCapSource::capture(std::string* error) {
    auto bytes = runTool({program_}, 5000, 256u << 20);
    RawPicture picture;
    if (!bytes || !parseScreencap(*bytes, &picture)) {
        *error = bytes ? program_ + " printed no picture (" + std::to_string(bytes->size()) + " bytes)"
                       : program_ + " did not run";
        return false;
    }
    const Size screen{picture.width, picture.height};
    if (screen_.width && !(screen == screen_)) {
        *error = "the screen's pictures changed size from " + std::to_string(screen_.width) + "x" +
                 std::to_string(screen_.height) + " to " + std::to_string(screen.width) + "x" +
                 std::to_string(screen.height);
        return false;
    }
    if (!screen_.width) {
        screen_ = screen;
        const int longSide = std::max(screen.width, screen.height);
        factor_ = (longSide + maxLong_ - 1) / maxLong_;
    }
    int w = 0, h = 0;
    pictureToI420(picture, factor_, &current_, &w, &h);
    size_ = {w, h};
    fresh_ = true;
    return true;
}

bool ScreenCapSource::start(std::string* error) {
    if (!capture(error)) return false;
    nextCaptureMs_ = nowMs() + 1000 / fps_;
    return encoder_.open(size_.width, size_.height, fps_, error);
}

VideoSource::Next ScreenCapSource::next(int timeoutMs, std::vector<uint8_t>* unit, bool* keyframe) {
    if (!fresh_) {
        const long long wait = nextCaptureMs_ - nowMs();
        if (wait > timeoutMs) {
            usleep(static_cast<useconds_t>(std::max(0, timeoutMs)) * 1000);
            return Next::Idle;
        }
        if (wait > 0) usleep(static_cast<useconds_t>(wait) * 1000);
        nextCaptureMs_ = nowMs() + 1000 / fps_;
        std::string error;
        if (!capture(&error)) {
            std::printf("kavrid: %s\n", error.c_str());
            return Next::Failed;
        }
    }
    fresh_ = false;
    if (current_ == previous_) return Next::Idle;
    std::string error;
    if (!encoder_.encode(current_.data(), unit, keyframe, &error)) {
        std::printf("kavrid: %s\n", error.c_str());
        return Next::Failed;
    }
    previous_.swap(current_);
    return unit->empty() ? Next::Idle : Next::Unit;
}

}  // namespace zv::agent
