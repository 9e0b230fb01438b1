#include "platform/ui/CollectionView.h"

#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

namespace zv {

CollectionView::CollectionView(const Rect& frame) : View(frame) {
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(false);
    document_ = new View();
    scroll_->setWidget(document_);
    scroll_->setGeometry(rect());
}

CollectionView::~CollectionView() = default;

void CollectionView::setItemPrototype(const CollectionViewItem* prototype) { prototype_ = prototype; }

void CollectionView::setContent(const std::vector<std::any>& content) {
    content_ = content;
    reloadData();
}

void CollectionView::reloadData() {
    // The items go before their views: an item's view belongs to the document.
    for (auto& item : items_) delete item->view();
    items_.clear();
    for (const auto& object : content_) addItem(object);
    layoutItems();
}

void CollectionView::appendContent(const std::vector<std::any>& objects) {
    content_.insert(content_.end(), objects.begin(), objects.end());
    for (const auto& object : objects) addItem(object);
    layoutItems();
}

void CollectionView::addItem(const std::any& object) {
    if (!prototype_) return;
    auto item = prototype_->copy();
    if (!item) return;
    document_->addSubview(item->view());
    if (object.has_value()) item->setRepresentedObject(object);
    item->view()->show();
    items_.push_back(std::move(item));
}

CollectionViewItem* CollectionView::itemAtIndex(size_t index) const {
    return index < items_.size() ? items_[index].get() : nullptr;
}

void CollectionView::setItemSize(Size size) {
    itemSize_ = size;
    layoutItems();
}

void CollectionView::layoutItems() {
    double width = frame().width();
    const int columns = std::max(1, static_cast<int>(std::floor(width / std::max(1.0, itemSize_.width))));
    const int rows = static_cast<int>((items_.size() + columns - 1) / columns);
    const double total = rows * itemSize_.height;
    if (total > frame().height()) width -= scroll_->verticalScrollBar()->sizeHint().width();
    document_->setFrame(Rect(0, 0, std::max(0.0, width), total));
    for (size_t i = 0; i < items_.size(); ++i) {
        const int row = static_cast<int>(i) / columns, column = static_cast<int>(i) % columns;
        items_[i]->view()->setFrame(Rect(column * itemSize_.width, total - (row + 1) * itemSize_.height,
                                         itemSize_.width, itemSize_.height));
    }
}

void CollectionView::resizeEvent(QResizeEvent* event) {
    View::resizeEvent(event);
    scroll_->setGeometry(rect());
    layoutItems();
}

}  // namespace zv
