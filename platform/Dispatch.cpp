#include "platform/Dispatch.h"

#include <pthread.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/SystemLog.h"

namespace zv::dispatch {

namespace {

thread_local const std::string* tl_label = nullptr;
std::thread::id g_mainThread = std::this_thread::get_id();

void nameThread(const std::string& label) {
    std::string n = label.substr(0, 15);
    pthread_setname_np(pthread_self(), n.c_str());
}

constexpr const char* kMainLabel = "main";  // no std::string: queues may be used during static set-up

class MainQueue : public Queue {
  public:
    MainQueue() : Queue(kMainLabel) {}
    bool isMain() const override { return true; }
    void async(std::function<void()> block) override {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) {
            // No event loop yet: keep the block until one exists and someone drains it.
            std::lock_guard lk(pendingMutex_);
            pending_.push_back(std::move(block));
            return;
        }
        // The lock keeps blocks kept from before the event loop ahead of this one, even when
        // several threads hand over blocks at the same moment.
        std::lock_guard lk(pendingMutex_);
        flushLocked(app);
        QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
    }

    // Hands the blocks kept from before the application object existed to its event loop.
    void flushPending() {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        std::lock_guard lk(pendingMutex_);
        flushLocked(app);
    }

  private:
    void flushLocked(QCoreApplication* app) {
        for (auto& b : pending_) QMetaObject::invokeMethod(app, std::move(b), Qt::QueuedConnection);
        pending_.clear();
    }
    std::mutex pendingMutex_;
    std::deque<std::function<void()>> pending_;
};

// Shared by the queue object and its worker threads so that a queue dropped by its owner
// still finishes the blocks it was given.
struct PoolState {
    std::string label;
    bool serial = false;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> blocks;
    int threads = 0;
    int idle = 0;
};

void workerLoop(std::shared_ptr<PoolState> st) {
    nameThread(st->label);
    tl_label = &st->label;
    std::unique_lock lk(st->mutex);
    for (;;) {
        if (st->blocks.empty()) {
            st->idle++;
            bool woke = st->cv.wait_for(lk, std::chrono::seconds(10), [&] { return !st->blocks.empty(); });
            st->idle--;
            if (!woke) {
                st->threads--;
                return;
            }
        }
        auto block = std::move(st->blocks.front());
        st->blocks.pop_front();
        lk.unlock();
        block();
        block = nullptr;
        lk.lock();
    }
}

class PoolQueue : public Queue {
  public:
    PoolQueue(const std::string& label, bool serial) : Queue(label), st_(std::make_shared<PoolState>()) {
        st_->label = label;
        st_->serial = serial;
    }
    void async(std::function<void()> block) override {
        std::lock_guard lk(st_->mutex);
        st_->blocks.push_back(std::move(block));
        bool spawn = st_->serial ? st_->threads == 0 : st_->idle < static_cast<int>(st_->blocks.size());
        if (spawn) {
            try {
                std::thread(workerLoop, st_).detach();
                st_->threads++;
                return;
            } catch (const std::system_error& e) {
                // Out of threads: the block waits for a worker of this queue that is still alive
                // (or for the next block handed over, which tries again).
                SystemLog::log("dispatch: cannot start a thread for " + st_->label + ": " + e.what());
            }
        }
        st_->cv.notify_one();
    }

  private:
    std::shared_ptr<PoolState> st_;
};

}  // namespace

void Queue::sync(const std::function<void()>& block) {
    if (isMain() && isMainThread()) {
        block();
        return;
    }
    // The promise belongs to the block, so the waiter may return (and end this frame) while
    // set_value() is still finishing on the queue's thread.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    async([&block, done] {
        block();
        done->set_value();
    });
    finished.wait();
}

namespace {
std::shared_ptr<MainQueue> theMainQueue() {
    static auto q = std::make_shared<MainQueue>();
    return q;
}
// Runs when the application object is constructed.
void flushMainQueue() { theMainQueue()->flushPending(); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(flushMainQueue)

QueuePtr mainQueue() { return theMainQueue(); }

QueuePtr globalQueue(Priority priority) {
    static QueuePtr high = std::make_shared<PoolQueue>("global.high", false);
    static QueuePtr def = std::make_shared<PoolQueue>("global.default", false);
    static QueuePtr low = std::make_shared<PoolQueue>("global.low", false);
    static QueuePtr bg = std::make_shared<PoolQueue>("global.background", false);
    switch (priority) {
        case Priority::High:
            return high;
        case Priority::Low:
            return low;
        case Priority::Background:
            return bg;
        default:
            return def;
    }
}

QueuePtr createSerialQueue(const std::string& label) { return std::make_shared<PoolQueue>(label, true); }

QueuePtr createConcurrentQueue(const std::string& label) { return std::make_shared<PoolQueue>(label, false); }

void after(double seconds, const QueuePtr& queue, std::function<void()> block) {
    if (seconds < 0) seconds = 0;
    if (queue->isMain() && QCoreApplication::instance()) {
        auto ms = static_cast<int>(seconds * 1000.0 + 0.5);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [ms, b = std::move(block)]() { QTimer::singleShot(ms, QCoreApplication::instance(), b); },
            Qt::QueuedConnection);
        return;
    }
    globalQueue(Priority::Background)->async([seconds, queue, b = std::move(block)]() mutable {
        sleepFor(seconds);
        queue->async(std::move(b));
    });
}

void setMainThread() { g_mainThread = std::this_thread::get_id(); }

bool isMainThread() { return std::this_thread::get_id() == g_mainThread; }

std::string currentQueueLabel() {
    if (isMainThread()) return kMainLabel;
    return tl_label ? *tl_label : std::string();
}

void sleepFor(double seconds) {
    if (seconds <= 0) return;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace zv::dispatch
