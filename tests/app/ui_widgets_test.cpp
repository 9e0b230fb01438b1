// Buttons, text fields, the table of row views, alerts, the pasteboard and the workspace.
#include <gtest/gtest.h>

#include <QTest>
#include <memory>
#include <vector>

#include "../support/TestSupport.h"
#include "ViewTestSupport.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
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
