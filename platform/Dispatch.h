#pragma once
#include <functional>
#include <memory>
#include <string>

// Work queues in the manner the rest of the system expects:
//  - the main queue runs blocks on the main thread through Qt's event loop, in the order they
//    were handed over (blocks handed over before the application object exists wait for it);
//  - global queues are concurrent pools that grow as blocks block (a block may run forever);
//  - private serial queues run one block at a time, in order, on a thread of their own;
//  - private concurrent queues behave like global queues under a label of their own.
namespace zv::dispatch {

enum class Priority { High, Default, Low, Background };

class Queue {
  public:
    virtual ~Queue() = default;
    virtual void async(std::function<void()> block) = 0;
    // Runs the block on the queue and waits for it. On the main queue from the main thread the
    // block runs at once; from another thread it waits for the event loop to run it. Like any
    // serial queue, sync onto the queue one is running on deadlocks.
    void sync(const std::function<void()>& block);
    virtual bool isMain() const { return false; }
    const std::string& label() const { return label_; }

  protected:
    explicit Queue(std::string label) : label_(std::move(label)) {}
    std::string label_;
};
using QueuePtr = std::shared_ptr<Queue>;

QueuePtr mainQueue();
QueuePtr globalQueue(Priority priority = Priority::Default);
QueuePtr createSerialQueue(const std::string& label);
QueuePtr createConcurrentQueue(const std::string& label);

// Runs the block on the queue after the delay (seconds).
void after(double seconds, const QueuePtr& queue, std::function<void()> block);

bool isMainThread();
// The label of the queue whose block is running on this thread ("" outside any queue,
// "main" on the main thread).
std::string currentQueueLabel();
void sleepFor(double seconds);

// Marks the calling thread as the main thread. Called once by the application's (or a test's)
// main() before any queue is used; without it the first thread to touch this module counts.
void setMainThread();

}  // namespace zv::dispatch
