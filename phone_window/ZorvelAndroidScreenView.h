#pragma once
#include <QImage>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/ui/View.h"
#include "stream/ScreensList.h"

namespace zv {

// Shows an Android phone's screen from its frame list (the stream client appends decoded
// frames to it) and keeps the frame it painted last for redraws and screenshots.
//
// The view publishes its pixel size on the list, and the stream scales every picture to it on
// its own thread, so painting a frame is a plain copy. An append marks the view dirty through
// a non-blocking hop to the main thread (none while an earlier mark is still waiting for its
// paint; the marks of all phones made before a hop runs share it); Qt folds the marks into one
// paint per display pass, and a paint takes the newest waiting frame and drops the older ones.
// While the view cannot be painted (hidden, minimised) nothing runs for it on the main thread;
// the frames wait in the list within its bound.
//
// A frame is width × height × 4 bytes at the stream's size, rows from the top, bytes R, G, B
// and one unused byte.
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

    // What the view shares with its stream's appends (they mark it dirty); opaque outside.
    struct PaintState;

    // Size in device pixels at which a picture fills the view (in the drawing coordinates).
    QSize paintPixelSize() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    // An image over the frame's bytes at the stream's size (no copy); null when the frame is
    // too short.
    QImage imageOverFrame(const Frame& frame) const;
    // An image over the frame's scaled picture (no copy); null when it has none.
    static QImage scaledImage(const Frame& frame);
    void publishPaintSize();
    // Draws the newest waiting picture, or the last one under `dirty`; false when it drew nothing.
    bool paintPicture(QPainter& painter, const Rect& dirty);

    std::shared_ptr<ScreensList> screensList_;
    std::atomic<int32_t> width_{0};
    std::atomic<int32_t> height_{0};
    Frame lastScreenData_;
    std::shared_ptr<PaintState> paint_;
};

}  // namespace zv
