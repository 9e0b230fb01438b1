#pragma once
#include <QImage>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/Dispatch.h"
#include "platform/ui/View.h"
#include "stream/ScreensList.h"

namespace zv {

// Shows an Android phone's screen: paints the oldest frame of its frame list (the stream
// client appends decoded frames to it) and takes it off the list, keeps the frame it painted
// last for redraws and screenshots, and runs a refresh loop on a queue of its own that asks
// the main thread for a display pass whenever frames are queued.
//
// A frame is width × height × 4 bytes, rows from the top, bytes R, G, B and one unused byte.
class ZorvelAndroidScreenView : public View {
    Q_OBJECT
  public:
    using Frame = ScreensList::Frame;

    explicit ZorvelAndroidScreenView(const Rect& frame);
    ~ZorvelAndroidScreenView() override;

    // The frame list, shared with the stream client and the recorder; never replaced.
    const std::shared_ptr<ScreensList>& screensList() const { return screensList_; }
    // Appends a frame (the list empties itself first when it holds 21 or more).
    void putScreensData(Frame frame);

    void setWidth(int32_t width) { width_.store(width); }
    void setHeight(int32_t height) { height_.store(height); }
    int32_t width() const { return width_.load(); }
    int32_t height() const { return height_.load(); }

    // The frame painted last, or null before the first one. Main thread.
    Frame lastScreenData() const { return lastScreenData_; }
    // The last painted frame as a picture of width × height pixels, keeping the frame's bytes
    // alive (valid after later frames); a null image when the size is 0, nothing has been
    // painted yet or the last frame is smaller than the current size. Main thread.
    QImage lastScreensImage() const;

    void drawRect(QPainter& painter, const Rect& dirty) override;

  private:
    struct LoopState;
    static void screenRedrawLoop(std::shared_ptr<LoopState> state);
    // An image over the frame's bytes (no copy); null when the frame is too short.
    QImage imageOverFrame(const Frame& frame) const;

    std::shared_ptr<ScreensList> screensList_;
    std::atomic<int32_t> width_{0};
    std::atomic<int32_t> height_{0};
    Frame lastScreenData_;
    std::shared_ptr<LoopState> loop_;
    dispatch::QueuePtr refreshQueue_;
};

}  // namespace zv
