#include "platform/ui/TableView.h"

#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <algorithm>

namespace zv {

namespace {
const char* kIdentifierProperty = "zvTableIdentifier";

// One row: holds the row's view and draws the selection under it.
class RowHolder : public View {
  public:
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
}  // namespace

double TableViewDelegate::tableViewHeightOfRow(TableView* tableView, int) { return tableView->rowHeight(); }

// The scrolled content: all rows from the top down. Clicks that the row views hand on end here.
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
        for (size_t i = 0; i < table_->rows_.size(); ++i)
            if (table_->rows_[i]->frame().contains(p)) return static_cast<int>(i);
        return -1;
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
    setBackgroundColor(Qt::white);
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

void TableView::reloadData() {
    for (View* v : contents_)
        if (v) pool_.emplace(identifierOfView(v), v);
    // Take the pooled views out of their holders before the holders are reused or deleted.
    for (auto& [id, v] : pool_) v->removeFromSuperview();
    const int n = dataSource_ ? std::max(0, dataSource_->numberOfRowsInTableView(this)) : 0;
    while (static_cast<int>(rows_.size()) > n) {
        delete rows_.back();
        rows_.pop_back();
    }
    while (static_cast<int>(rows_.size()) < n) {
        auto* holder = new RowHolder();
        document_->addSubview(holder);
        rows_.push_back(holder);
    }
    contents_.assign(n, nullptr);
    for (int r = 0; r < n; ++r) {
        View* v = fetchRowView(r);
        contents_[r] = v;
        if (v) rows_[r]->addSubview(v);
    }
    // Views the delegate did not take again are no longer shown anywhere.
    for (auto& [id, v] : pool_) v->deleteLater();
    pool_.clear();
    if (selected_ >= n) selected_ = -1;
    if (clicked_ >= n) clicked_ = -1;
    layoutRows();
}

void TableView::reloadDataForRow(int row) {
    if (row < 0 || row >= numberOfRows()) return;
    if (View* old = contents_[row]) {
        old->removeFromSuperview();
        pool_.emplace(identifierOfView(old), old);
    }
    View* v = fetchRowView(row);
    contents_[row] = v;
    if (v) rows_[row]->addSubview(v);
    for (auto& [id, p] : pool_) p->deleteLater();
    pool_.clear();
    layoutRows();
}

void TableView::noteNumberOfRowsChanged() {
    const int n = dataSource_ ? std::max(0, dataSource_->numberOfRowsInTableView(this)) : 0;
    while (static_cast<int>(rows_.size()) > n) {
        delete rows_.back();  // its row view with it
        rows_.pop_back();
        contents_.pop_back();
    }
    while (static_cast<int>(rows_.size()) < n) {
        auto* holder = new RowHolder();
        document_->addSubview(holder);
        rows_.push_back(holder);
        View* v = fetchRowView(static_cast<int>(rows_.size()) - 1);
        contents_.push_back(v);
        if (v) holder->addSubview(v);
    }
    if (selected_ >= n) selected_ = -1;
    if (clicked_ >= n) clicked_ = -1;
    layoutRows();
}

void TableView::removeRow(int row) {
    if (row < 0 || row >= numberOfRows()) return;
    delete rows_[row];
    rows_.erase(rows_.begin() + row);
    contents_.erase(contents_.begin() + row);
    if (selected_ == row) selected_ = -1;
    else if (selected_ > row) --selected_;
    if (clicked_ == row) clicked_ = -1;
    else if (clicked_ > row) --clicked_;
    layoutRows();
}

View* TableView::viewAtRow(int row) const {
    return row >= 0 && row < numberOfRows() ? contents_[row] : nullptr;
}

void TableView::layoutRows() {
    std::vector<double> heights(rows_.size());
    double total = 0;
    for (size_t r = 0; r < rows_.size(); ++r) {
        heights[r] = delegate_ ? delegate_->tableViewHeightOfRow(this, static_cast<int>(r)) : rowHeight_;
        total += heights[r];
    }
    // Rows fill the width, less the scroll bar when the rows are taller than the table.
    double width = frame().width();
    if (total > frame().height()) width -= scroll_->verticalScrollBar()->sizeHint().width();
    document_->setFrame(Rect(0, 0, width, total));
    double top = total;
    for (size_t r = 0; r < rows_.size(); ++r) {
        auto* holder = static_cast<RowHolder*>(rows_[r]);
        top -= heights[r];
        holder->setFrame(Rect(0, top, width, heights[r]));
        holder->selected = static_cast<int>(r) == selected_;
        holder->highlight = highlight_ == SelectionHighlightStyle::Regular;
        holder->grid = grid_;
        holder->update();
        if (contents_[r]) contents_[r]->setFrame(Rect(0, 0, width, heights[r]));
    }
}

Rect TableView::rectOfRow(int row) const {
    return row >= 0 && row < numberOfRows() ? rows_[row]->frame() : Rect();
}

int TableView::rowAtPoint(const Point& p) const {
    // The table's visible area → the document's coordinates.
    const QPointF inDocument = document_->mapFrom(this, QPointF(p.x, frame().height() - p.y));
    return document_->rowAt(Point{inDocument.x(), document_->frame().height() - inDocument.y()});
}

void TableView::scrollRowToVisible(int row) {
    if (row < 0 || row >= numberOfRows()) return;
    const QRect g = rows_[row]->geometry();
    scroll_->ensureVisible(g.center().x(), g.center().y(), 0, g.height() / 2);
}

void TableView::setSelectionHighlightStyle(SelectionHighlightStyle style) {
    highlight_ = style;
    layoutRows();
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
    layoutRows();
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

void TableView::resizeEvent(QResizeEvent* event) {
    View::resizeEvent(event);
    scroll_->setGeometry(rect());
    layoutRows();
}

}  // namespace zv
