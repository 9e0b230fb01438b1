#include "phone_window/ZorvelAndroidScreenView.h"

#include <QCoreApplication>
#include <QPainter>

namespace zv {

// What the refresh loop shares with the view. The loop holds it for its whole run; `view` is
// touched only on the main thread and only while `alive` (cleared by the view's destructor,
// also on the main thread).
struct ZorvelAndroidScreenView::LoopState {
    std::shared_ptr<ScreensList> list;
    ZorvelAndroidScreenView* view = nullptr;
    std::atomic<bool> alive{true};
};

ZorvelAndroidScreenView::ZorvelAndroidScreenView(const Rect& frame)
    : View(frame), screensList_(std::make_shared<ScreensList>()), loop_(std::make_shared<LoopState>()) {
    loop_->list = screensList_;
    loop_->view = this;
    refreshQueue_ = dispatch::createSerialQueue("com.zorvel.screenview.refresh");
    refreshQueue_->async([state = loop_] { screenRedrawLoop(state); });
}

ZorvelAndroidScreenView::~ZorvelAndroidScreenView() { loop_->alive.store(false); }

void ZorvelAndroidScreenView::putScreensData(Frame frame) { screensList_->putScreensData(std::move(frame)); }

void ZorvelAndroidScreenView::screenRedrawLoop(std::shared_ptr<LoopState> state) {
    // Ends with its view, or when the application is going away (nobody paints any more).
    while (state->alive.load() && QCoreApplication::instance() && !QCoreApplication::closingDown()) {
        bool marked = false;
        if (state->list->count() > 0) {
            dispatch::mainQueue()->sync([&] {
                if (!state->alive.load() || state->list->count() == 0) return;
                ZorvelAndroidScreenView* v = state->view;
                v->setNeedsDisplay();
                // A view that cannot paint now (not on screen, size unknown) keeps its frames;
                // asking again at once would only keep the main thread busy.
                marked = v->isVisible() && v->width() > 0 && v->height() > 0;
            });
        }
        if (!marked) dispatch::sleepFor(0.001);
    }
}

QImage ZorvelAndroidScreenView::imageOverFrame(const Frame& frame) const {
    const int32_t w = width(), h = height();
    if (!frame || w <= 0 || h <= 0) return QImage();
    const size_t need = size_t(w) * size_t(h) * 4;
    if (frame->size() < need) return QImage();
    // R, G, B and a fourth byte per pixel, rows from the top. The decoder writes 255 there, and
    // then the picture is drawn straight from the frame's bytes. Qt reads that byte as opacity,
    // so a frame from a producer that leaves it 0 is copied once with the byte ignored.
    if ((*frame)[3] == 0xff) return QImage(frame->data(), w, h, qsizetype(w) * 4, QImage::Format_RGBX8888);
    return QImage(frame->data(), w, h, qsizetype(w) * 4, QImage::Format_RGBA8888)
        .convertToFormat(QImage::Format_RGBX8888);
}

QImage ZorvelAndroidScreenView::lastScreensImage() const {
    if (imageOverFrame(lastScreenData_).isNull()) return QImage();
    const int32_t w = width(), h = height();
    if ((*lastScreenData_)[3] != 0xff) return imageOverFrame(lastScreenData_);  // already a copy
    // The picture keeps its own reference to the frame, so it outlives later frames.
    auto* keep = new Frame(lastScreenData_);
    return QImage((*keep)->data(), w, h, qsizetype(w) * 4, QImage::Format_RGBX8888,
                  [](void* p) { delete static_cast<Frame*>(p); }, keep);
}

void ZorvelAndroidScreenView::drawRect(QPainter& painter, const Rect& dirty) {
    const int32_t w = width(), h = height();
    if (screensList_->count() > 0) {
        if (w <= 0 || h <= 0) return;  // size unknown: the frames wait
        Frame frame = screensList_->takeFirst();
        const QImage image = imageOverFrame(frame);
        if (image.isNull()) return;  // too short: dropped undrawn
        lastScreenData_ = frame;
        // The whole picture fills the view; a partial pass shows its part of it.
        painter.drawImage(rectInPainter(bounds()), image);
        return;
    }
    const QImage image = imageOverFrame(lastScreenData_);
    if (image.isNull()) return;
    // The part of the last picture under the dirty rectangle (view rows count from the bottom,
    // picture rows from the top). Sizes are those of the drawing coordinates, so a turned view
    // maps its own width to the picture's width.
    const Rect b = bounds();
    if (b.width() <= 0 || b.height() <= 0) return;
    const float x = float(double(w) / b.width() * dirty.x());
    const float top = float(double(h) / b.height() * dirty.y());
    const float cw = float(double(w) / b.width() * dirty.width());
    const float ch = float(double(h) / b.height() * dirty.height());
    const float y = float(h) - top - ch;
    const QRectF source = QRectF(x, y, cw, ch).intersected(QRectF(0, 0, w, h));
    if (source.isEmpty()) return;
    painter.drawImage(rectInPainter(dirty), image, source);
}

}  // namespace zv
