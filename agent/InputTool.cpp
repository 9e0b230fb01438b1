/*
 * Queues taps, swipes, keys and characters and runs them as commands on one worker thread, so
 * callers never wait for the phone's tool. push() adds at the back, run() sleeps until there is
 * work, and nextCall() turns the front of the queue into one argument list. The mutex guards the
 * queue and the two flags, and is free while a command runs.
 */
#include "agent/InputTool.h"

#include <cstdio>

#include "agent/PhoneTools.h"

namespace zv::agent {

namespace {

constexpr int kCallTimeoutMs = 10000;
// The first version whose `input swipe` takes a duration (Android 4.4).
constexpr int kSwipeDurationSdk = 19;

}  // namespace

InputTool::InputTool(std::string workingDir) : workingDir_(std::move(workingDir)) {
    worker_ = std::thread([this] { run(); });
}

// Queued input is discarded, but the join waits for a command under way, which can take up to the
// call timeout.
InputTool::~InputTool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    worker_.join();
}

void InputTool::clear() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    toldFull_ = false;
}

void InputTool::push(const Item& item) {
    {
        std::lock_guard lock(mutex_);
        // At 512 items the newest is dropped. It is told once, then again only after the queue has
        // been emptied by the worker or by clear().
        if (queue_.size() >= kMaxQueued) {
            if (!toldFull_) std::printf("kavrid: the phone's input tool is behind; dropping input\n");
            toldFull_ = true;
            return;
        }
        queue_.push_back(item);
    }
    wake_.notify_one();
}

// Does no locking of its own; run() calls it with the mutex held.
std::vector<std::string> InputTool::nextCall(std::deque<Item>* queue, int sdk) {
    if (queue->empty()) return {};
    Item item = queue->front();
    queue->pop_front();
    switch (item.kind) {
        case Item::Tap:
            return {"input", "tap", std::to_string(item.a), std::to_string(item.b)};
        case Item::Swipe:
            // An unknown level (0) gets the form with a duration.
            if (sdk > 0 && sdk < kSwipeDurationSdk)
                return {"input", "swipe", std::to_string(item.a), std::to_string(item.b), std::to_string(item.c),
                        std::to_string(item.d)};
            return {"input", "swipe", std::to_string(item.a), std::to_string(item.b), std::to_string(item.c),
                    std::to_string(item.d), std::to_string(item.e)};
        case Item::Key:
            return {"input", "keyevent", std::to_string(item.a)};
        case Item::Text:
            break;
    }
    // `input text` reads "%s" as a space: spaces go out that way, and a typed % followed by a
    // typed s goes out in two calls, so that each is taken as it is.
    std::string text;
    char last = item.ch;
    text += last == ' ' ? std::string("%s") : std::string(1, last);
    // Typing "a b%s" gives "a%sb%" and then "s". Any item that is not text ends the run too, which
    // keeps keys and characters in order. The limit counts characters, so spaces may make the
    // argument longer than 64.
    for (size_t count = 1; !queue->empty() && queue->front().kind == Item::Text && count < kMaxTextPerCall &&
                           !(last == '%' && queue->front().ch == 's');
         ++count) {
        last = queue->front().ch;
        text += last == ' ' ? std::string("%s") : std::string(1, last);
        queue->pop_front();
    }
    return {"input", "text", text};
}

void InputTool::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        std::vector<std::string> call = nextCall(&queue_, sdk_);
        if (queue_.empty()) toldFull_ = false;
        lock.unlock();
        Child child;
        std::string error;
        if (!child.start(call, false, &error, workingDir_)) {
            // The items are already off the queue, so a command that fails is not repeated.
            std::printf("kavrid: cannot run the phone's input tool: %s\n", error.c_str());
        } else if (!child.wait(kCallTimeoutMs)) {
            std::printf("kavrid: the phone's input tool did not end within %d s; killed\n", kCallTimeoutMs / 1000);
        }
        lock.lock();
    }
}

}  // namespace zv::agent
