#include "platform/ui/CollectionView.h"

#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

namespace zv {

namespace {
// Rows of cells this far above and below the visible area have items too.
constexpr int kMarginRows = 1;
}  // namespace

CollectionView::CollectionView(const Rect& frame) : View(frame) {
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(false);
    document_ = new View();
    scroll_->setWidget(document_);
    scroll_->setGeometry(rect());
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { tileItems(); });
}

CollectionView::~CollectionView() = default;

void CollectionView::setItemPrototype(const CollectionViewItem* prototype) { prototype_ = prototype; }

void CollectionView::setContent(const std::vector<std::any>& content) {
    content_ = content;
    reloadData();
}

void CollectionView::dropItem(std::unique_ptr<CollectionViewItem> item) {
    // The item goes before its view: an item's view belongs to the document.
    View* view = item->view();
    item.reset();
    delete view;
}

void CollectionView::reloadData() {
    for (auto& [index, item] : shown_) dropItem(std::move(item));
    shown_.clear();
    for (auto& item : spare_) dropItem(std::move(item));
    spare_.clear();
    layoutItems();
}

void CollectionView::appendContent(const std::vector<std::any>& objects) {
    content_.insert(content_.end(), objects.begin(), objects.end());
    layoutItems();
}

void CollectionView::placeItem(size_t index) {
    if (!prototype_) return;
    const std::any& object = content_[index];
    std::unique_ptr<CollectionViewItem> item;
    // An item that showed another object is reused; an empty object gets an item of its own,
    // which shows nothing.
    if (object.has_value() && !spare_.empty()) {
        item = std::move(spare_.back());
        spare_.pop_back();
    } else {
        item = prototype_->copy();
        if (!item) return;
        document_->addSubview(item->view());
    }
    if (object.has_value()) item->setRepresentedObject(object);
    frameItem(*item, index);
    item->view()->setHidden(false);
    shown_[index] = std::move(item);
}

CollectionViewItem* CollectionView::itemAtIndex(size_t index) const {
    auto it = shown_.find(index);
    return it != shown_.end() ? it->second.get() : nullptr;
}

void CollectionView::setItemSize(Size size) {
    itemSize_ = size;
    layoutItems();
}

int CollectionView::columns() const {
    return std::max(1, static_cast<int>(std::floor(frame().width() / std::max(1.0, itemSize_.width))));
}

void CollectionView::frameItem(CollectionViewItem& item, size_t index) {
    const int cols = columns();
    const int row = static_cast<int>(index / cols), column = static_cast<int>(index % cols);
    const double total = document_->frame().height();
    item.view()->setFrame(Rect(column * itemSize_.width, total - (row + 1) * itemSize_.height, itemSize_.width,
                               itemSize_.height));
}

void CollectionView::layoutItems() {
    double width = frame().width();
    const int cols = columns();
    const size_t rows = (content_.size() + cols - 1) / cols;
    const double total = rows * itemSize_.height;
    if (total > frame().height()) width -= scroll_->verticalScrollBar()->sizeHint().width();
    document_->setFrame(Rect(0, 0, std::max(0.0, width), total));
    // The scroll area sets the same range once laid out; a grid not yet shown needs it already.
    QScrollBar* bar = scroll_->verticalScrollBar();
    const int visible = static_cast<int>(std::max(0.0, frame().height()));
    bar->setRange(0, std::max(0, document_->height() - visible));
    bar->setPageStep(visible);
    tileItems();
}

void CollectionView::tileItems() {
    size_t first = 0, last = 0;
    if (!content_.empty() && itemSize_.height > 0) {
        const int cols = columns();
        const double top = scroll_->verticalScrollBar()->value();
        const double bottom = top + std::max(0.0, frame().height());
        const long firstRow = std::max(0L, static_cast<long>(std::floor(top / itemSize_.height)) - kMarginRows);
        const long lastRow = static_cast<long>(std::ceil(bottom / itemSize_.height)) + kMarginRows;
        first = std::min(content_.size(), static_cast<size_t>(firstRow) * cols);
        last = std::min(content_.size(), static_cast<size_t>(std::max(0L, lastRow)) * cols);
    }
    for (auto it = shown_.begin(); it != shown_.end();) {
        if (it->first < first || it->first >= last) {
            it->second->view()->setHidden(true);
            spare_.push_back(std::move(it->second));
            it = shown_.erase(it);
        } else {
            ++it;
        }
    }
    for (size_t i = first; i < last; ++i)
        if (!shown_.count(i)) placeItem(i);
    for (auto& [index, item] : shown_) frameItem(*item, index);
    // Items kept for reuse: no more than are shown.
    while (spare_.size() > shown_.size()) {
        dropItem(std::move(spare_.back()));
        spare_.pop_back();
    }
}

void CollectionView::setFrame(const Rect& frame) {
    const bool resized = frame.size != this->frame().size;
    View::setFrame(frame);
    // Qt hands a shown grid its resize event at once; one out of sight gets it only when shown,
    // and its cells follow the new size now.
    if (resized && !isVisible()) {
        scroll_->setGeometry(rect());
        layoutItems();
    }
}

void CollectionView::resizeEvent(QResizeEvent* event) {
    View::resizeEvent(event);
    scroll_->setGeometry(rect());
    layoutItems();
}

}  // namespace zv
