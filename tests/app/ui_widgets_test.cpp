// Buttons, text fields, the table of row views, alerts, the pasteboard and the workspace.
#include <gtest/gtest.h>

#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <memory>
#include <vector>

#include "../support/TestSupport.h"
#include "ViewTestSupport.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
#include "platform/ui/CollectionView.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"
#include "platform/ui/Workspace.h"

using namespace zv;

TEST(UiButton, ClicksRunTheActionAndFlipTheStateByType) {
    Button b(Rect(0, 0, 30, 30));
    int clicks = 0;
    b.setAction([&] { ++clicks; });
    b.mouseDown(zvtest::mouseAt(10, 10));
    b.mouseUp(zvtest::mouseAt(10, 10));
    EXPECT_EQ(clicks, 1);
    b.mouseDown(zvtest::mouseAt(10, 10));
    b.mouseDragged(zvtest::mouseAt(50, 10));  // left the button
    b.mouseUp(zvtest::mouseAt(50, 10));
    EXPECT_EQ(clicks, 1);
    b.setEnabled(false);
    b.performClick();
    b.mouseDown(zvtest::mouseAt(10, 10));
    b.mouseUp(zvtest::mouseAt(10, 10));
    EXPECT_EQ(clicks, 1);

    b.setEnabled(true);
    b.setButtonType(ButtonType::Switch);
    b.performClick();
    EXPECT_TRUE(b.state());
    b.performClick();
    EXPECT_FALSE(b.state());
    b.setButtonType(ButtonType::Radio);
    b.performClick();
    b.performClick();
    EXPECT_TRUE(b.state());
    b.setHidden(true);
    b.performClick();
    EXPECT_EQ(clicks, 5);
}

TEST(UiButton, PicturesForPressedOnAndDisabled) {
    zvtest::ScopedImages images;
    Button b(Rect(0, 0, 80, 28));
    b.setButtonType(ButtonType::MomentaryChange);
    b.setImage(Image::named("btnNomal_green"));
    b.setAlternateImage(Image::named("btnDown_green"));
    EXPECT_EQ(b.currentImage().name(), "btnNomal_green");
    b.mouseDown(zvtest::mouseAt(5, 5));
    EXPECT_EQ(b.currentImage().name(), "btnDown_green");
    b.mouseUp(zvtest::mouseAt(5, 5));
    EXPECT_EQ(b.currentImage().name(), "btnNomal_green");

    // Disabled: the "_gray" companion when there is one, the picture itself when it is grey.
    Button tool(Rect(0, 0, 35, 25));
    tool.setImage(Image::named("ToolMenu_power"));
    tool.setEnabled(false);
    EXPECT_EQ(tool.currentImage().name(), "ToolMenu_power_gray");
    tool.setImage(Image::named("ToolMenu_setting_gray"));
    EXPECT_EQ(tool.currentImage().name(), "ToolMenu_setting_gray");
    tool.setImage(Image::named("btn_menu"));  // no companion: the picture, drawn faded
    EXPECT_EQ(tool.currentImage().name(), "btn_menu");
    tool.setDisabledImage(Image::named("window_button_disabled"));
    EXPECT_EQ(tool.currentImage().name(), "window_button_disabled");

    Button toggle(Rect(0, 0, 20, 20));
    toggle.setButtonType(ButtonType::Toggle);
    toggle.setImage(Image::named("close007"));
    toggle.setAlternateImage(Image::named("close008"));
    toggle.performClick();
    EXPECT_EQ(toggle.currentImage().name(), "close008");
}

TEST(UiImage, NamedPicturesComeFromTheBundleAndMissingOnesAreNull) {
    zvtest::ScopedImages images;
    const Image a = Image::named("Android_24");
    ASSERT_FALSE(a.isNull());
    EXPECT_TRUE(a.isVector());
    EXPECT_EQ(a.size(), (Size{24, 24}));
    // Drawn at twice the size it is rendered afresh, not scaled up from pixels.
    EXPECT_EQ(a.toQImage(2.0).size(), QSize(48, 48));
    EXPECT_TRUE(Image::named("no_such_picture").isNull());
    EXPECT_TRUE(Image::named("../Info").isNull());
    ImageView v(Rect(0, 0, 24, 24));
    v.setImage(Image::named("no_such_picture"));
    EXPECT_EQ(zvtest::pixelAt(zvtest::renderView(&v), 12, 12).alpha(), 0);
}

TEST(UiTextField, LabelsDrawAndLongTextsGrowDownward) {
    View parent(Rect(0, 0, 200, 300));
    auto* f = new TextField(Rect(20, 200, 160, 50));
    f->setWraps(true);
    f->setOverflowsDownward(true);
    parent.addSubview(f);
    EXPECT_EQ(f->frame(), Rect(20, 200, 160, 50));
    EXPECT_EQ(f->geometry(), QRect(20, 50, 160, 250));  // from the frame's top to the bottom edge
    f->setOverflowsDownward(false);
    EXPECT_EQ(f->geometry(), QRect(20, 50, 160, 50));

    auto* label = new TextField(Rect(0, 0, 20, 20));
    label->setText("1");
    label->setTextColor(Qt::white);
    label->setBackgroundColor(QColor(0xff, 0x8a, 0x00));
    label->setDrawsBackground(true);
    parent.addSubview(label);
    const QImage img = zvtest::renderView(label);
    EXPECT_EQ(zvtest::pixelAt(img, 1, 1), QColor(0xff, 0x8a, 0x00));

    auto* edit = new TextField(Rect(0, 100, 100, 24));
    edit->setEditable(true);
    edit->setText("abc");
    parent.addSubview(edit);
    EXPECT_EQ(edit->text(), "abc");
}

// A line too long for its field loses its end to "…" (or its middle), and is whole again once the
// field is wide enough.
TEST(UiTextField, ALongLineEndsInAnEllipsisWhereItDoesNotFit) {
    const std::string text = "NOPERM01  无权限：请检查udev规则后重新插拔";
    struct Case {
        bool middle, tail;
        double width;
        const char* shown;  // "" for the text whole
    };
    const Case cases[] = {
        {false, true, 1000, ""},
        {false, true, 120, "end"},
        {true, false, 120, "middle"},
        {true, true, 120, "middle"},
        {false, false, 120, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.middle) + std::to_string(c.tail) + " " + std::to_string(c.width));
        TextField f(Rect(0, 0, c.width, 20));
        f.setFontSize(14);
        f.setTruncatesMiddle(c.middle);
        f.setTruncatesTail(c.tail);
        f.setText(text);
        const std::string shown = f.displayedText();
        const std::string kind = c.shown;
        if (kind.empty()) {
            EXPECT_EQ(shown, text);
            continue;
        }
        ASSERT_NE(shown, text);
        const std::string ellipsis = "…";
        const size_t at = shown.find(ellipsis);
        ASSERT_NE(at, std::string::npos) << shown;
        EXPECT_EQ(text.rfind(shown.substr(0, at), 0), 0u) << shown;
        if (kind == "end") {
            EXPECT_EQ(at + ellipsis.size(), shown.size()) << shown;
        } else {
            const std::string tail = shown.substr(at + ellipsis.size());
            EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << shown;
        }
    }
}

namespace {
// A row like the phone list's: a name and a start/stop button.
struct Row : View {
    TextField* name = new TextField(Rect(40, 10, 120, 24));
    Button* button = new Button(Rect(170, 8, 80, 28));
    Row() {
        addSubview(name);
        addSubview(button);
    }
};

struct Table : TableViewDataSource, TableViewDelegate {
    std::vector<std::string> names = {"Pixel", "", "Mate", "iPhone", "Nexus"};
    std::vector<int> pressed;
    int made = 0;
    int numberOfRowsInTableView(TableView*) override { return int(names.size()); }
    View* tableViewViewForRow(TableView* t, const std::string& column, int row) override {
        auto* r = static_cast<Row*>(t->makeViewWithIdentifier(column));
        r->name->setText(names[row]);
        r->button->setAction([this, row] { pressed.push_back(row); });
        return r;
    }
};
}  // namespace

TEST(UiTableView, RowsFromTheTopWithReusedViews) {
    Table data;
    TableView table(Rect(0, 0, 300, 400));
    table.setColumnIdentifier("PhoneCell");
    table.registerViewFactory("PhoneCell", [&] {
        ++data.made;
        return new Row();
    });
    table.setDataSource(&data);
    table.setDelegate(&data);
    table.setRowHeight(44);
    table.reloadData();
    ASSERT_EQ(table.numberOfRows(), 5);
    EXPECT_EQ(data.made, 5);
    EXPECT_GT(table.rectOfRow(0).y(), table.rectOfRow(1).y());
    EXPECT_EQ(table.rectOfRow(0).height(), 44);
    EXPECT_EQ(static_cast<Row*>(table.viewAtRow(1))->name->text(), "");
    EXPECT_EQ(table.viewAtRow(0)->frame().size, (Size{300, 44}));

    View* second = table.viewAtRow(2);
    data.names[2] = "Mate 20";
    table.reloadDataForRow(2);
    EXPECT_EQ(table.viewAtRow(2), second);
    EXPECT_EQ(static_cast<Row*>(second)->name->text(), "Mate 20");
    table.reloadData();
    EXPECT_EQ(data.made, 5);  // every row got a pooled view back
    data.names.pop_back();
    table.reloadData();
    EXPECT_EQ(table.numberOfRows(), 4);
    data.names.push_back("Nexus");
    table.reloadData();
    EXPECT_EQ(data.made, 6);
}

TEST(UiTableView, ClicksSelectDoubleClicksActAndButtonsKeepTheirClicks) {
    Table data;
    Window w(Rect(100, 100, 300, 400));
    auto* table = new TableView(Rect(0, 0, 300, 400));
    w.contentView()->addSubview(table);
    table->registerViewFactory(table->columnIdentifier(), [] { return new Row(); });
    table->setDataSource(&data);
    table->setDelegate(&data);
    table->reloadData();
    int singles = 0, doubles = 0, doubleRow = -1;
    table->setAction([&] { ++singles; });
    table->setDoubleAction([&] {
        ++doubles;
        doubleRow = table->clickedRow();
    });
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

    // Row 1 lies 44..88 points below the top; its name field at x 40..160.
    QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, QPoint(60, 66));
    EXPECT_EQ(table->selectedRow(), 1);
    EXPECT_EQ(table->clickedRow(), 1);
    EXPECT_EQ(singles, 1);
    QTest::mouseDClick(w.windowHandle(), Qt::LeftButton, {}, QPoint(20, 110));
    EXPECT_EQ(doubles, 1);
    EXPECT_EQ(doubleRow, 2);

    // The start/stop button of row 3 takes its own click; the row is not selected.
    const int selected = table->selectedRow();
    QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, QPoint(200, 3 * 44 + 22));
    EXPECT_EQ(data.pressed, (std::vector<int>{3}));
    EXPECT_EQ(table->selectedRow(), selected);
    EXPECT_EQ(table->rowAtPoint(Point{10, 400 - 3 * 44 - 22}), 3);
}

namespace {
// A long list: "row N" in every row, the views counted as the factory makes them.
struct LongTable : TableViewDataSource, TableViewDelegate {
    int rows = 5000;
    int made = 0;
    std::vector<int> asked;  // rows whose views the table asked for
    int numberOfRowsInTableView(TableView*) override { return rows; }
    View* tableViewViewForRow(TableView* t, const std::string& column, int row) override {
        asked.push_back(row);
        auto* r = static_cast<Row*>(t->makeViewWithIdentifier(column));
        r->name->setText("row " + std::to_string(row));
        return r;
    }
    double tableViewHeightOfRow(TableView*, int row) override { return row % 2 ? 30 : 44; }
};

// The rows with views are those that meet the visible area, and the table holds no other row
// views than theirs (shown or pooled).
std::pair<int, int> rowsWithViews(const TableView& table) {
    int first = -1, last = -1;
    for (int r = 0; r < table.numberOfRows(); ++r)
        if (table.viewAtRow(r)) {
            if (first < 0) first = r;
            last = r + 1;
        }
    return {first, last};
}

// The vertical scroll bar of a table or grid, as the user drags it.
QScrollBar* verticalBar(const View& view) {
    for (QScrollBar* bar : view.findChildren<QScrollBar*>())
        if (bar->orientation() == Qt::Vertical) return bar;
    return nullptr;
}

void expectViewsOnlyInSight(TableView& table, const LongTable& data, int bound) {
    const auto [first, last] = rowsWithViews(table);
    ASSERT_LT(first, last);
    EXPECT_LE(last - first, bound) << first << ".." << last;
    EXPECT_LE(data.made, bound);
    const auto views = table.findChildren<View*>();
    EXPECT_LE(std::count_if(views.begin(), views.end(), [](View* v) { return dynamic_cast<Row*>(v); }), bound);
    for (int r = first; r < last; ++r) {
        auto* row = static_cast<Row*>(table.viewAtRow(r));
        ASSERT_TRUE(row) << r;
        EXPECT_EQ(row->name->text(), "row " + std::to_string(r));
        EXPECT_EQ(row->frame().size, (Size{table.rectOfRow(r).width(), table.rectOfRow(r).height()}));
    }
}
}  // namespace

// Thousands of rows: views for the rows in sight only, at the top, after scrolling to the end,
// after a resize and after rows are added; the content is as tall as all rows nonetheless.
TEST(UiTableView, ThousandsOfRowsHaveViewsOnlyInSight) {
    LongTable data;
    Window w(Rect(100, 100, 300, 400));
    auto* table = new TableView(Rect(0, 0, 300, 400));
    w.contentView()->addSubview(table);
    table->setColumnIdentifier("PhoneCell");
    table->registerViewFactory("PhoneCell", [&] {
        ++data.made;
        return new Row();
    });
    table->setDataSource(&data);
    table->setDelegate(&data);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    table->reloadData();
    ASSERT_EQ(table->numberOfRows(), 5000);
    // 400 points of rows 30 and 44 high, with a margin of a few rows above and below.
    constexpr int kInSight = 400 / 30 + 2, kBound = kInSight + 8;
    expectViewsOnlyInSight(*table, data, kBound);
    EXPECT_EQ(rowsWithViews(*table).first, 0);
    EXPECT_EQ(table->rectOfRow(0).y() - table->rectOfRow(4999).y(), 2500 * 44 + 2500 * 30 - 44);
    EXPECT_EQ(table->rectOfRow(4999).y(), 0);

    // The last row: shown at the bottom, clickable, with views taken from the rows that left.
    table->scrollRowToVisible(4999);
    expectViewsOnlyInSight(*table, data, kBound);
    EXPECT_EQ(rowsWithViews(*table).second, 5000);
    EXPECT_EQ(table->rowAtPoint(Point{10, 15}), 4999);
    QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, QPoint(20, 400 - 15));
    EXPECT_EQ(table->selectedRow(), 4999);
    table->scrollRowToVisible(2500);
    expectViewsOnlyInSight(*table, data, kBound);
    EXPECT_TRUE(table->viewAtRow(2500));
    // Dragged by the scroll bar: the rows that come into sight get views.
    QScrollBar* bar = verticalBar(*table);
    ASSERT_TRUE(bar);
    bar->setValue(bar->value() - 1000);
    expectViewsOnlyInSight(*table, data, kBound);
    for (double y : {399.0, 200.0, 1.0}) {
        const int row = table->rowAtPoint(Point{10, y});
        ASSERT_GE(row, 0) << y;
        EXPECT_TRUE(table->viewAtRow(row)) << row;
    }

    // Twice as tall: twice the rows in sight, no more; the top row stays at the top.
    const int topRow = table->rowAtPoint(Point{10, 399});
    w.setContentSize(Size{300, 800});
    table->setFrame(Rect(0, 0, 300, 800));
    expectViewsOnlyInSight(*table, data, 2 * kBound);
    EXPECT_EQ(table->rowAtPoint(Point{10, 799}), topRow);
    EXPECT_TRUE(table->viewAtRow(table->rowAtPoint(Point{10, 1})));

    // Rows added below the sight get no views; the content grows by their heights.
    const int madeBefore = data.made;
    data.asked.clear();
    const double tallBefore = table->rectOfRow(0).y() + 44;
    data.rows = 6000;
    table->noteNumberOfRowsChanged();
    EXPECT_EQ(table->numberOfRows(), 6000);
    EXPECT_EQ(data.made, madeBefore);
    EXPECT_TRUE(std::none_of(data.asked.begin(), data.asked.end(), [](int r) { return r >= 5000; }));
    EXPECT_EQ(table->rectOfRow(0).y() + 44 - tallBefore, 500 * 44 + 500 * 30);
    table->scrollRowToVisible(5999);
    expectViewsOnlyInSight(*table, data, 2 * kBound);
    EXPECT_EQ(static_cast<Row*>(table->viewAtRow(5999))->name->text(), "row 5999");
}

// A grid of thousands of objects: items only for the cells in sight, reused as the grid scrolls;
// objects added out of sight make no items.
TEST(UiCollectionView, ThousandsOfObjectsHaveItemsOnlyInSight) {
    struct Cell : CollectionViewItem {
        int* copies;
        View* view_ = nullptr;
        TextField* label = nullptr;
        explicit Cell(int* c) : copies(c) {}
        View* view() override {
            if (!view_) {
                view_ = new View(Rect(0, 0, 100, 110));
                label = new TextField(Rect(0, 0, 100, 20));
                view_->addSubview(label);
            }
            return view_;
        }
        void setRepresentedObject(const std::any& object) override {
            view();
            label->setText(std::to_string(std::any_cast<int>(object)));
        }
        std::unique_ptr<CollectionViewItem> copy() const override {
            ++*copies;
            return std::make_unique<Cell>(copies);
        }
    };
    int copies = 0;
    Cell prototype(&copies);
    Window w(Rect(100, 100, 460, 510));
    auto* grid = new CollectionView(Rect(0, 0, 460, 510));
    w.contentView()->addSubview(grid);
    grid->setItemPrototype(&prototype);
    std::vector<std::any> objects;
    for (int i = 0; i < 5000; ++i) objects.emplace_back(i);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    grid->setContent(objects);
    ASSERT_EQ(grid->numberOfItems(), 5000u);
    // Four cells a row, five rows in sight and a row of margin on either side.
    constexpr int kBound = 4 * (510 / 110 + 1 + 2);
    auto expectItemsInSight = [&](size_t index) {
        EXPECT_LE(copies, kBound);
        EXPECT_LE(static_cast<int>(grid->findChildren<TextField*>().size()), kBound);
        auto* cell = static_cast<Cell*>(grid->itemAtIndex(index));
        ASSERT_TRUE(cell) << index;
        EXPECT_EQ(cell->label->text(), std::to_string(index));
        EXPECT_FALSE(cell->view()->isHidden());
    };
    expectItemsInSight(0);
    EXPECT_EQ(grid->itemAtIndex(4999), nullptr);
    QScrollBar* bar = verticalBar(*grid);
    ASSERT_TRUE(bar);
    bar->setValue(bar->maximum());
    expectItemsInSight(4999);
    EXPECT_EQ(grid->itemAtIndex(0), nullptr);
    const int before = copies;
    bar->setValue(0);
    std::vector<std::any> more;
    for (int i = 5000; i < 6000; ++i) more.emplace_back(i);
    grid->appendContent(more);
    EXPECT_EQ(grid->numberOfItems(), 6000u);
    EXPECT_EQ(copies, before);
    bar->setValue(bar->maximum());
    expectItemsInSight(5999);
}

TEST(UiAlert, TestsAnswerInsteadOfAUser) {
    std::vector<std::string> seen;
    Alert::setResponderForTesting([&](const Alert& a) {
        seen.push_back(a.messageText() + "|" + a.informativeText());
        return Alert::kSecondButtonReturn;
    });
    Alert alert;
    alert.setMessageText("提示");
    alert.setInformativeText("本应用支持Android系统版本4.1以上");
    alert.addButtonWithTitle("确认");
    alert.addButtonWithTitle("取消");
    EXPECT_EQ(alert.runModal(), Alert::kSecondButtonReturn);
    int sheet = 0;
    alert.beginSheetModalForWindow(nullptr, [&](int answer) { sheet = answer; });
    EXPECT_EQ(sheet, Alert::kSecondButtonReturn);
    Alert::setResponderForTesting(nullptr);
    EXPECT_EQ(seen, (std::vector<std::string>(2, "提示|本应用支持Android系统版本4.1以上")));
}

TEST(UiPasteboardAndWorkspace, ImagesAndOpenedPlaces) {
    QImage img(4, 3, QImage::Format_RGB32);
    img.fill(QColor(10, 200, 30));
    Pasteboard& board = Pasteboard::generalPasteboard();
    board.clearContents();
    ASSERT_TRUE(board.writeImage(img));
    const QImage back = board.readImage();
    EXPECT_EQ(back.size(), QSize(4, 3));
    EXPECT_EQ(back.pixelColor(1, 1), QColor(10, 200, 30));

    std::vector<std::string> opened;
    Workspace::setHandlerForTesting([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    EXPECT_TRUE(Workspace::sharedWorkspace().openFile("/tmp/Pictures/com.zorvel"));
    EXPECT_TRUE(Workspace::sharedWorkspace().openURL("http://example.test/mac"));
    EXPECT_FALSE(Workspace::sharedWorkspace().openFile(""));
    Workspace::setHandlerForTesting(nullptr);
    EXPECT_EQ(opened,
              (std::vector<std::string>{"file:///tmp/Pictures/com.zorvel", "http://example.test/mac"}));
}
