#pragma once
#include <QColor>
#include <functional>
#include <map>
#include <string>
#include <utility>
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
// Only the rows in sight, and a few around them, have views: the table asks its delegate for a
// row's view when the row comes into sight (scrolling, resizing, rows added or reloaded) and
// takes it back when the row leaves, so a table of thousands of rows holds about as many views
// as fit in it. The height of the content comes from the row heights alone. viewAtRow() of a
// row out of sight is nullptr; scrollRowToVisible() brings a row and its view into sight.
//
// Row views are reused: views of rows that leave sight, and those of the rows that
// reloadData() and reloadDataForRow() reload, go into a pool keyed by their identifier, and
// makeViewWithIdentifier() hands them out again (a reloaded row usually gets its old view back)
// before making new ones with the factory registered for the identifier. A reload deletes the
// pooled views that no row took again; otherwise the pool keeps no more views than are shown.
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
    int numberOfRows() const { return count_; }
    // The view shown for a row, or nullptr (also for a row out of sight).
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
    void setGridColor(const QColor& color);

    int selectedRow() const { return selected_; }
    void selectRow(int row);  // -1 clears the selection
    int clickedRow() const { return clicked_; }
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    void setDoubleAction(std::function<void()> action) { doubleAction_ = std::move(action); }

    // Clicks a row as the user would: clickCount 1 selects and runs the action, 2 runs the
    // double action.
    void clickRow(int row, int clickCount);

    void setFrame(const Rect& frame) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    class Document;
    friend class Document;
    struct Holder;
    // Heights of every row again, the content's size, then the views of the rows in sight.
    void layoutRows();
    void measureRows();
    void sizeDocument();
    // Gives views to the rows in sight (and the margin) and takes them from the others.
    void tileRows();
    void placeRow(int row);
    // Takes a row's holder out of sight; its view goes to the pool (or is deleted with it).
    void releaseHolder(Holder* holder, bool keepView);
    Holder* takeHolder();
    void styleHolder(Holder* holder, int row);
    void frameHolder(Holder* holder, int row);
    // Deletes pooled views beyond `keep`.
    void trimPool(size_t keep);
    View* fetchRowView(int row);
    double viewportHeight() const;

    TableViewDataSource* dataSource_ = nullptr;
    TableViewDelegate* delegate_ = nullptr;
    std::string column_ = "column";
    std::map<std::string, std::function<View*()>> factories_;
    std::multimap<std::string, View*> pool_;  // each pooled view lies hidden in its old holder
    int count_ = 0;
    std::vector<double> heights_;
    std::vector<double> tops_;  // distance of each row's top from the content's top; one more at the end
    double rowWidth_ = 0;
    std::map<int, Holder*> shown_;   // the rows with views
    std::vector<Holder*> spare_;     // holders without a row or a view
    bool tiling_ = false, retile_ = false;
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
