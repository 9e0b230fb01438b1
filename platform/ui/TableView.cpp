#include "platform/ui/TableView.h"

#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>
#include <cmath>

namespace zv {

namespace {
const char* kIdentifierProperty = "zvTableIdentifier";
// Rows this far above and below the visible area have views too, so that a short scroll shows
// rows that are ready.
constexpr double kMarginRows = 2;
}  // namespace

// One row in sight: holds the row's view and draws the selection under it. A holder out of use
// is hidden; it keeps its view while that view waits in the pool.
struct TableView::Holder : View {
    View* content = nullptr;
    int row = -1;  // -1: not in use
    bool selected = false;
    bool highlight = true;
    QColor grid;
    void drawRect(QPainter& painter, const Rect&) override {
        const Rect b = bounds();
        if (selected && highlight)
            painter.fillRect(QRectF(0, 0, b.width(), b.height()), QColor(0xd6, 0xe6, 0xfb));
        if (grid.isValid()) {
            painter.setPen(grid);
            painter.drawLine(QPointF(0, b.height() - 0.5), QPointF(b.width(), b.height() - 0.5));
        }
    }
};

double TableViewDelegate::tableViewHeightOfRow(TableView* tableView, int) { return tableView->rowHeight(); }

// The scrolled content: as tall as all rows from the top down. Clicks that the row views hand on
// end here.
class TableView::Document : public View {
  public:
    explicit Document(TableView* table) : table_(table) {}
    void mouseDown(const MouseEvent& e) override {
        const int row = rowAt(e.locationInView);
        if (row >= 0) table_->clickRow(row, e.clickCount);
    }
    void mouseDragged(const MouseEvent&) override {}
    void mouseUp(const MouseEvent&) override {}
    int rowAt(const Point& p) const {
        const auto& tops = table_->tops_;
        if (table_->count_ <= 0 || p.x < 0 || p.x >= table_->rowWidth_) return -1;
        const double fromTop = tops.back() - p.y;
        if (fromTop < 0 || fromTop >= tops.back()) return -1;
        const int row = static_cast<int>(std::upper_bound(tops.begin(), tops.end(), fromTop) - tops.begin()) - 1;
        return row >= 0 && row < table_->count_ ? row : -1;
    }

  private:
    TableView* table_;
};

TableView::TableView() : TableView(Rect()) {}

TableView::TableView(const Rect& frame) : View(frame) {
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(false);
    document_ = new Document(this);
    scroll_->setWidget(document_);
    scroll_->setGeometry(rect());
    tops_.assign(1, 0.0);
    setBackgroundColor(Qt::white);
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { tileRows(); });
}

void TableView::registerViewFactory(const std::string& identifier, std::function<View*()> factory) {
    factories_[identifier] = std::move(factory);
}

View* TableView::makeViewWithIdentifier(const std::string& identifier) {
    auto it = pool_.find(identifier);
    if (it != pool_.end()) {
        View* v = it->second;
        pool_.erase(it);
        return v;
    }
    auto f = factories_.find(identifier);
    if (f == factories_.end() || !f->second) return nullptr;
    View* v = f->second();
    if (v) v->setProperty(kIdentifierProperty, QString::fromStdString(identifier));
    return v;
}

std::string TableView::identifierOfView(const View* view) {
    return view ? view->property(kIdentifierProperty).toString().toStdString() : std::string();
}

View* TableView::fetchRowView(int row) {
    return delegate_ ? delegate_->tableViewViewForRow(this, column_, row) : nullptr;
}

// ---- rows and their views ---------------------------------------------------------------------

void TableView::releaseHolder(Holder* holder, bool keepView) {
    holder->row = -1;
    holder->setHidden(true);
    if (holder->content && keepView) {
        // The view waits in its holder until a row takes it again.
        pool_.emplace(identifierOfView(holder->content), holder->content);
        return;
    }
    delete holder->content;
    holder->content = nullptr;
    spare_.push_back(holder);
}

TableView::Holder* TableView::takeHolder() {
    if (!spare_.empty()) {
        Holder* h = spare_.back();
        spare_.pop_back();
        return h;
    }
    auto* h = new Holder();
    h->setHidden(true);
    document_->addSubview(h);
    return h;
}

void TableView::placeRow(int row) {
    View* v = fetchRowView(row);
    // A delegate that kept a pooled view and gives it back without asking the pool: the pool
    // must not hand it out again.
    if (v)
        for (auto it = pool_.begin(); it != pool_.end(); ++it)
            if (it->second == v) {
                pool_.erase(it);
                break;
            }
    Holder* holder = nullptr;
    // A pooled view comes back in the holder it waited in.
    if (auto* own = v ? dynamic_cast<Holder*>(v->parentWidget()) : nullptr;
        own && own->parentWidget() == document_ && own->content == v && own->row < 0)
        holder = own;
    if (!holder) {
        if (auto* old = v ? dynamic_cast<Holder*>(v->parentWidget()) : nullptr;
            old && old->parentWidget() == document_ && old->content == v) {
            // The view was shown for another row: that row is left without it.
            old->content = nullptr;
        }
        holder = takeHolder();
        if (v) holder->addSubview(v);
        holder->content = v;
    }
    holder->row = row;
    shown_[row] = holder;
    styleHolder(holder, row);
    frameHolder(holder, row);
    holder->setHidden(false);
}

void TableView::styleHolder(Holder* holder, int row) {
    holder->selected = row == selected_;
    holder->highlight = highlight_ == SelectionHighlightStyle::Regular;
    holder->grid = grid_;
    holder->update();
}

void TableView::frameHolder(Holder* holder, int row) {
    const double height = heights_[row];
    holder->setFrame(Rect(0, tops_.back() - tops_[row + 1], rowWidth_, height));
    if (holder->content) holder->content->setFrame(Rect(0, 0, rowWidth_, height));
}

void TableView::trimPool(size_t keep) {
    while (pool_.size() > keep) {
        auto it = std::prev(pool_.end());
        View* v = it->second;
        pool_.erase(it);
        auto* holder = dynamic_cast<Holder*>(v->parentWidget());
        if (holder && holder->content == v && holder->row < 0) {
            delete v;
            holder->content = nullptr;
            spare_.push_back(holder);
        } else if (!holder || holder->content != v) {
            delete v;  // somewhere else, and not shown by this table
        }
    }
    // Spare holders beyond what the rows in sight could use go too.
    while (spare_.size() > shown_.size() + 1) {
        delete spare_.back();
        spare_.pop_back();
    }
}

double TableView::viewportHeight() const {
    // No frame and no horizontal scroll bar: the visible area is as tall as the table.
    return std::max(0.0, frame().height());
}

void TableView::tileRows() {
    if (tiling_) {
        retile_ = true;
        return;
    }
    tiling_ = true;
    do {
        retile_ = false;
        int first = 0, last = 0;
        if (count_ > 0) {
            const double margin = kMarginRows * std::max(1.0, rowHeight_);
            const double top = scroll_->verticalScrollBar()->value() - margin;
            const double bottom = scroll_->verticalScrollBar()->value() + viewportHeight() + margin;
            first = static_cast<int>(std::upper_bound(tops_.begin(), tops_.end(), top) - tops_.begin()) - 1;
            last = static_cast<int>(std::lower_bound(tops_.begin(), tops_.end(), bottom) - tops_.begin());
            first = std::clamp(first, 0, count_);
            last = std::clamp(last, first, count_);
        }
        for (auto it = shown_.begin(); it != shown_.end();) {
            if (it->first < first || it->first >= last) {
                releaseHolder(it->second, true);
                it = shown_.erase(it);
            } else {
                ++it;
            }
        }
        for (int r = first; r < last && !retile_; ++r)
            if (!shown_.count(r)) placeRow(r);
        // A row's height or place can have changed since its view came.
        for (auto& [r, holder] : shown_)
            if (r < count_) frameHolder(holder, r);
    } while (retile_);
    tiling_ = false;
    trimPool(shown_.size());
}

void TableView::measureRows() {
    heights_.resize(count_);
    tops_.resize(count_ + 1);
    tops_[0] = 0;
    for (int r = 0; r < count_; ++r) {
        heights_[r] = delegate_ ? delegate_->tableViewHeightOfRow(this, r) : rowHeight_;
        tops_[r + 1] = tops_[r] + heights_[r];
    }
}

void TableView::sizeDocument() {
    const double total = tops_.back();
    // Rows fill the width, less the scroll bar when the rows are taller than the table.
    double width = frame().width();
    if (total > frame().height()) width -= scroll_->verticalScrollBar()->sizeHint().width();
    rowWidth_ = std::max(0.0, width);
    document_->setFrame(Rect(0, 0, rowWidth_, total));
    // The scroll area sets the same range once it has laid itself out; until then (a table not
    // yet shown) scrolling to a row needs it already.
    QScrollBar* bar = scroll_->verticalScrollBar();
    bar->setRange(0, std::max(0, document_->height() - static_cast<int>(viewportHeight())));
    bar->setPageStep(static_cast<int>(viewportHeight()));
}

void TableView::layoutRows() {
    measureRows();
    sizeDocument();
    tileRows();
}

// ---- changes of the data ----------------------------------------------------------------------

void TableView::reloadData() {
    // Every row shown gives its view to the pool; the rows in sight take them again.
    for (auto& [r, holder] : shown_) releaseHolder(holder, true);
    shown_.clear();
    count_ = dataSource_ ? std::max(0, dataSource_->numberOfRowsInTableView(this)) : 0;
    if (selected_ >= count_) selected_ = -1;
    if (clicked_ >= count_) clicked_ = -1;
    layoutRows();
    // Views no row took again are no longer shown anywhere.
    trimPool(0);
}

void TableView::reloadDataForRow(int row) {
    if (row < 0 || row >= numberOfRows()) return;
    auto it = shown_.find(row);
    if (it != shown_.end()) {
        releaseHolder(it->second, true);
        shown_.erase(it);
    }
    layoutRows();
    trimPool(0);
}

void TableView::noteNumberOfRowsChanged() {
    const int n = dataSource_ ? std::max(0, dataSource_->numberOfRowsInTableView(this)) : 0;
    // Rows gone from the end go with their views.
    for (auto it = shown_.lower_bound(n); it != shown_.end();) {
        releaseHolder(it->second, false);
        it = shown_.erase(it);
    }
    count_ = n;
    if (selected_ >= n) selected_ = -1;
    if (clicked_ >= n) clicked_ = -1;
    layoutRows();
}

void TableView::removeRow(int row) {
    if (row < 0 || row >= numberOfRows()) return;
    std::map<int, Holder*> moved;
    for (auto& [r, holder] : shown_) {
        if (r == row) {
            releaseHolder(holder, false);
        } else {
            const int to = r > row ? r - 1 : r;
            holder->row = to;
            moved[to] = holder;
        }
    }
    shown_.swap(moved);
    --count_;
    if (selected_ == row) selected_ = -1;
    else if (selected_ > row) --selected_;
    if (clicked_ == row) clicked_ = -1;
    else if (clicked_ > row) --clicked_;
    for (auto& [r, holder] : shown_) styleHolder(holder, r);
    layoutRows();
}

View* TableView::viewAtRow(int row) const {
    auto it = shown_.find(row);
    return it != shown_.end() ? it->second->content : nullptr;
}

Rect TableView::rectOfRow(int row) const {
    if (row < 0 || row >= numberOfRows()) return Rect();
    return Rect(0, tops_.back() - tops_[row + 1], rowWidth_, heights_[row]);
}

int TableView::rowAtPoint(const Point& p) const {
    // The table's visible area → the document's coordinates.
    const QPointF inDocument = document_->mapFrom(this, QPointF(p.x, frame().height() - p.y));
    return document_->rowAt(Point{inDocument.x(), document_->frame().height() - inDocument.y()});
}

void TableView::scrollRowToVisible(int row) {
    if (row < 0 || row >= numberOfRows()) return;
    QScrollBar* bar = scroll_->verticalScrollBar();
    const double top = tops_[row], bottom = tops_[row + 1];
    int value = bar->value();
    if (top < value)
        value = static_cast<int>(std::floor(top));
    else if (bottom > value + viewportHeight())
        value = static_cast<int>(std::ceil(bottom - viewportHeight()));
    bar->setValue(value);
    tileRows();  // also when the bar did not move
}

// ---- look and selection -----------------------------------------------------------------------

void TableView::setSelectionHighlightStyle(SelectionHighlightStyle style) {
    if (style == highlight_) return;
    highlight_ = style;
    for (auto& [r, holder] : shown_) styleHolder(holder, r);
}

void TableView::setGridColor(const QColor& color) {
    grid_ = color;
    for (auto& [r, holder] : shown_) styleHolder(holder, r);
    update();
}

void TableView::setBackgroundColor(const QColor& color) {
    QPalette pal = scroll_->viewport()->palette();
    pal.setColor(QPalette::Window, color);
    scroll_->viewport()->setPalette(pal);
    scroll_->viewport()->setAutoFillBackground(true);
}

void TableView::selectRow(int row) {
    if (row < -1 || row >= numberOfRows()) row = -1;
    if (row == selected_) return;
    selected_ = row;
    for (auto& [r, holder] : shown_) styleHolder(holder, r);
    if (delegate_) delegate_->tableViewSelectionDidChange(this);
}

void TableView::clickRow(int row, int clickCount) {
    if (row < 0 || row >= numberOfRows()) return;
    clicked_ = row;
    if (clickCount >= 2) {
        if (doubleAction_) doubleAction_();
        return;
    }
    selectRow(row);
    if (action_) action_();
}

void TableView::setFrame(const Rect& frame) {
    const bool resized = frame.size != this->frame().size;
    View::setFrame(frame);
    // Qt hands a shown table its resize event at once; one out of sight gets it only when shown,
    // and its rows in sight follow the new size now.
    if (resized && !isVisible()) {
        scroll_->setGeometry(rect());
        layoutRows();
    }
}

void TableView::resizeEvent(QResizeEvent* event) {
    View::resizeEvent(event);
    scroll_->setGeometry(rect());
    layoutRows();
}

}  // namespace zv
