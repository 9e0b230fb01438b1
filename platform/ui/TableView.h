#pragma once
#include <QColor>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/View.h"

class QScrollArea;

namespace zv {

class TableView;

// Where a table gets its number of rows.
class TableViewDataSource {
  public:
    virtual ~TableViewDataSource() = default;
    virtual int numberOfRowsInTableView(TableView* tableView) = 0;
};

// Where a table gets the view of each row (one column). Held as raw, non-owning pointers.
class TableViewDelegate {
  public:
    virtual ~TableViewDelegate() = default;
    // The view that shows `row`, usually taken with TableView::makeViewWithIdentifier and then
    // filled. The table owns the views it is given. nullptr leaves the row empty.
    virtual View* tableViewViewForRow(TableView* tableView, const std::string& columnIdentifier, int row) = 0;
    // Height of a row in points; the default is the table's rowHeight.
    virtual double tableViewHeightOfRow(TableView* tableView, int row);
    virtual void tableViewSelectionDidChange(TableView* tableView) {}
};

enum class SelectionHighlightStyle { None, Regular };

// A vertical list of row views in a scrolling area, one column. The rows lie from the top
// down; each row view fills the width of the table and gets (0, 0, width, row height) as its
// frame inside its row. A single click selects the clicked row and runs the action; a double
// click runs the double action. clickedRow() tells which row the last click was in.
//
// Row views are reused: reloadData() and reloadDataForRow() put the views of the rows they
// reload into a pool keyed by their identifier, and makeViewWithIdentifier() hands them out
// again (a row usually gets its old view back) before making new ones with the factory
// registered for the identifier.
class TableView : public View {
    Q_OBJECT
  public:
    TableView();
    explicit TableView(const Rect& frame);

    void setDataSource(TableViewDataSource* dataSource) { dataSource_ = dataSource; }
    void setDelegate(TableViewDelegate* delegate) { delegate_ = delegate; }
    TableViewDataSource* dataSource() const { return dataSource_; }
    TableViewDelegate* delegate() const { return delegate_; }

    // The identifier of the one column (handed to the delegate).
    void setColumnIdentifier(const std::string& identifier) { column_ = identifier; }
    const std::string& columnIdentifier() const { return column_; }

    // Makes the views for an identifier when the pool has none.
    void registerViewFactory(const std::string& identifier, std::function<View*()> factory);
    // A view for the identifier: a pooled one, else a new one from the factory, else nullptr.
    View* makeViewWithIdentifier(const std::string& identifier);
    // The identifier a view was made under ("" for views from elsewhere).
    static std::string identifierOfView(const View* view);

    void reloadData();
    void reloadDataForRow(int row);
    // Follows a data source whose rows were added or taken at the end: views are fetched for the
    // new rows only, the rows already shown keep theirs.
    void noteNumberOfRowsChanged();
    // Follows a data source that took out one row: the rows after it move up with their views.
    void removeRow(int row);
    int numberOfRows() const { return static_cast<int>(rows_.size()); }
    // The view shown for a row, or nullptr.
    View* viewAtRow(int row) const;
    // Frame of a row in the table's own coordinates (scrolled content, bottom-left).
    Rect rectOfRow(int row) const;
    // The row under a point of the table's visible area (bottom-left coordinates), or -1.
    int rowAtPoint(const Point& p) const;
    void scrollRowToVisible(int row);

    void setRowHeight(double height) { rowHeight_ = height; }
    double rowHeight() const { return rowHeight_; }
    void setSelectionHighlightStyle(SelectionHighlightStyle style);
    SelectionHighlightStyle selectionHighlightStyle() const { return highlight_; }
    void setBackgroundColor(const QColor& color);
    void setGridColor(const QColor& color) {
        grid_ = color;
        update();
    }

    int selectedRow() const { return selected_; }
    void selectRow(int row);  // -1 clears the selection
    int clickedRow() const { return clicked_; }
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    void setDoubleAction(std::function<void()> action) { doubleAction_ = std::move(action); }

    // Clicks a row as the user would: clickCount 1 selects and runs the action, 2 runs the
    // double action.
    void clickRow(int row, int clickCount);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    class Document;
    friend class Document;
    void layoutRows();
    View* fetchRowView(int row);

    TableViewDataSource* dataSource_ = nullptr;
    TableViewDelegate* delegate_ = nullptr;
    std::string column_ = "column";
    std::map<std::string, std::function<View*()>> factories_;
    std::multimap<std::string, View*> pool_;
    std::vector<View*> rows_;  // row holders
    std::vector<View*> contents_;
    double rowHeight_ = 44;
    SelectionHighlightStyle highlight_ = SelectionHighlightStyle::Regular;
    QColor grid_;
    int selected_ = -1;
    int clicked_ = -1;
    std::function<void()> action_, doubleAction_;
    QScrollArea* scroll_ = nullptr;
    Document* document_ = nullptr;
};

}  // namespace zv
