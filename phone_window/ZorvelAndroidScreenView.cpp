#include "phone_window/ZorvelAndroidScreenView.h"

#include <QPainter>
#include <QWindow>
#include <cmath>
#include <mutex>
#include <vector>

#include "platform/Dispatch.h"

namespace zv {

// What the stream's append observer shares with the view. `view` is touched only on the main
// thread and only while `alive` (cleared by the view's destructor, also on the main thread).
// `pending` is set by the append that marks the view and cleared by the paint: until then
// further appends send nothing.
struct ZorvelAndroidScreenView::PaintState {
    ZorvelAndroidScreenView* view = nullptr;
    std::atomic<bool> alive{true};
    std::atomic<bool> pending{false};
};

namespace {

// The views that new frames marked, for all phones together: the first mark sends one hop to
// the main thread, and the marks made before it runs ride along with it, so that many phones
// streaming wake the main thread once for a batch of frames rather than once for every frame.
class Marks {
  public:
    using State = std::shared_ptr<ZorvelAndroidScreenView::PaintState>;
    static Marks& shared() {
        static Marks* marks = new Marks;  // lives as long as the process: streams may outlive main
        return *marks;
    }
    void add(State state) {
        {
            std::lock_guard lk(mutex_);
            marked_.push_back(std::move(state));
            if (marked_.size() > 1) return;  // a hop is on its way
        }
        dispatch::mainQueue()->async([this] { updateMarked(); });
    }

  private:
    void updateMarked() {
        std::vector<State> marked;
        {
            std::lock_guard lk(mutex_);
            marked.swap(marked_);
        }
        // A view that cannot be painted now only keeps the mark: Qt paints it when it is shown
        // or exposed again, and that paint lets the next append mark it again.
        for (const State& state : marked)
            if (state->alive.load()) state->view->update();
    }
    std::mutex mutex_;
    std::vector<State> marked_;
};

}  // namespace

ZorvelAndroidScreenView::ZorvelAndroidScreenView(const Rect& frame)
    : View(frame), screensList_(std::make_shared<ScreensList>()), paint_(std::make_shared<PaintState>()) {
    paint_->view = this;
    screensList_->setPainterTakesNewest(true);
    screensList_->setAppendObserver([state = paint_] {
        if (!state->pending.exchange(true)) Marks::shared().add(state);
    });
    publishPaintSize();
}

ZorvelAndroidScreenView::~ZorvelAndroidScreenView() {
    paint_->alive.store(false);
    screensList_->setAppendObserver(nullptr);
}

void ZorvelAndroidScreenView::putScreensData(Frame frame) { screensList_->putScreensData(std::move(frame)); }

QSize ZorvelAndroidScreenView::paintPixelSize() const {
    QSize s = size();
    if (quarterTurns() % 2 != 0) s.transpose();
    const double dpr = devicePixelRatioF();
    return QSize(int(std::lround(s.width() * dpr)), int(std::lround(s.height() * dpr)));
}

void ZorvelAndroidScreenView::publishPaintSize() {
    const QSize s = paintPixelSize();
    screensList_->setPaintSize(s.width(), s.height());
}

void ZorvelAndroidScreenView::resizeEvent(QResizeEvent* event) {
    View::resizeEvent(event);
    publishPaintSize();
}

QImage ZorvelAndroidScreenView::imageOverFrame(const Frame& frame) const {
    const int32_t w = width(), h = height();
    if (!frame || w <= 0 || h <= 0) return QImage();
    const size_t need = size_t(w) * size_t(h) * 4;
    if (frame->size() < need) return QImage();
    const uint8_t* bytes = frame->data();
    if (!bytes) return QImage();
    // R, G, B and a fourth byte per pixel, rows from the top. The decoder writes 255 there, and
    // then the picture is drawn straight from the frame's bytes. Qt reads that byte as opacity,
    // so a frame from a producer that leaves it 0 is copied once with the byte ignored.
    if (bytes[3] == 0xff) return QImage(bytes, w, h, qsizetype(w) * 4, QImage::Format_RGBX8888);
    return QImage(bytes, w, h, qsizetype(w) * 4, QImage::Format_RGBA8888)
        .convertToFormat(QImage::Format_RGBX8888);
}

QImage ZorvelAndroidScreenView::scaledImage(const Frame& frame) {
    if (!frame || !frame->scaled()) return QImage();
    const ScreenFrame::Scaled& s = frame->scaled();
    return QImage(s.pixels->data(), s.width, s.height, qsizetype(s.width) * 4, QImage::Format_RGB32);
}

QImage ZorvelAndroidScreenView::lastScreensImage() const {
    if (imageOverFrame(lastScreenData_).isNull()) return QImage();
    const int32_t w = width(), h = height();
    const uint8_t* bytes = lastScreenData_->data();
    if (bytes[3] != 0xff) return imageOverFrame(lastScreenData_);  // already a copy
    // The picture keeps its own reference to the frame, so it outlives later frames.
    auto* keep = new Frame(lastScreenData_);
    return QImage(
        bytes, w, h, qsizetype(w) * 4, QImage::Format_RGBX8888,
        [](void* p) { delete static_cast<Frame*>(p); }, keep);
}

void ZorvelAndroidScreenView::drawRect(QPainter& painter, const Rect& dirty) {
    paint_->pending.store(false);  // appends from now on mark the view again
    screensList_->countPass();
    publishPaintSize();
    // While it shows a picture the view covers its whole area, so what lies beneath it (the
    // phone's skin) need not be painted again for every frame. A pass that draws nothing gives
    // that back and asks for one more pass, which paints what lies beneath.
    const bool drew = paintPicture(painter, dirty);
    if (drew == testAttribute(Qt::WA_OpaquePaintEvent)) return;
    setAttribute(Qt::WA_OpaquePaintEvent, drew);
    if (!drew) update();
}

bool ZorvelAndroidScreenView::paintPicture(QPainter& painter, const Rect& dirty) {
    const int32_t w = width(), h = height();
    if (screensList_->count() > 0) {
        if (w <= 0 || h <= 0) return false;  // size unknown: the frames wait
        // A painter that fell behind shows the newest picture at once, not the oldest.
        size_t dropped = 0;
        ScreensList::Clock::time_point firstAppended;
        Frame frame = screensList_->takeNewest(&dropped, &firstAppended);
        if (!frame || frame->size() < size_t(w) * size_t(h) * 4) return false;  // too short: dropped undrawn
        lastScreenData_ = frame;
        screensList_->countPainted(dropped, ScreensList::Clock::now() - firstAppended);
        QImage scaled = scaledImage(frame);
        if (!scaled.isNull() && scaled.size() == paintPixelSize()) {
            // Made for this size on the stream's thread: a plain copy.
            scaled.setDevicePixelRatio(devicePixelRatioF());
            painter.drawImage(QPointF(0, 0), scaled);
        } else if (!scaled.isNull()) {
            painter.drawImage(rectInPainter(bounds()), scaled);  // the view is being resized
        } else {
            painter.drawImage(rectInPainter(bounds()), imageOverFrame(frame));
        }
        return true;
    }
    // A redraw the platform asked for: the part of the last picture under the dirty rectangle,
    // from its scaled copy when it has one (the stream-size picture is not made for a redraw).
    if (!lastScreenData_ || w <= 0 || h <= 0 || lastScreenData_->size() < size_t(w) * size_t(h) * 4)
        return false;
    QImage image = scaledImage(lastScreenData_);
    if (image.isNull()) image = imageOverFrame(lastScreenData_);
    if (image.isNull()) return false;
    const int iw = image.width(), ih = image.height();
    // View rows count from the bottom, picture rows from the top. Sizes are those of the drawing
    // coordinates, so a turned view maps its own width to the picture's width.
    const Rect b = bounds();
    if (b.width() <= 0 || b.height() <= 0) return false;
    const float x = float(double(iw) / b.width() * dirty.x());
    const float top = float(double(ih) / b.height() * dirty.y());
    const float cw = float(double(iw) / b.width() * dirty.width());
    const float ch = float(double(ih) / b.height() * dirty.height());
    const float y = float(ih) - top - ch;
    const QRectF source = QRectF(x, y, cw, ch).intersected(QRectF(0, 0, iw, ih));
    if (source.isEmpty()) return true;  // nothing of the picture lies under the dirty rectangle
    painter.drawImage(rectInPainter(dirty), image, source);
    return true;
}

}  // namespace zv
