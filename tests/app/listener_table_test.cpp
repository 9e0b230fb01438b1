/*
 * Checks what the phone table shows for a model and what its row buttons send back. Models from
 * record() go into a ZVListenerViewController, fillRowView copies one row into a
 * ZVPhoneListTableCellView, and the tests read the images, titles and enabled flags of that cell.
 * Cells are reused for other rows, so filling one has to reset whatever an earlier row left
 * behind. In the other direction a cell knows its row only by its accessibility index, which it
 * passes to its delegate on a click.
 */
#include <gtest/gtest.h>

#include "app/ZVListenerViewController.h"
#include "app/ZVPhoneListTableCellView.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/TextField.h"
#include "tests/support/TestSupport.h"

namespace {

// The default name ends in a line break on purpose: the table is expected to show it as "Phone".
zv::BaseDeviceModelPtr record(const std::string& id, int type, int state,
                              const std::string& name = "Phone\n") {
    auto m = std::make_shared<zv::BaseDeviceModel>();
    m->setDeviceId(id);
    m->setDeviceName(name);
    m->setDeviceType(type);
    m->setDeviceState(state);
    return m;
}

// The parts of a filled cell that depend on state and type, gathered so that one table line can
// describe a row.
struct Shown {
    std::string stateImage, typeImage;
    bool startStop, master;
};

// Fills the caller's cell rather than a new one, so a test can pass the same cell twice and see
// what survives reuse.
Shown fill(zv::ZVListenerViewController& list, int row, zv::ZVPhoneListTableCellView& cell) {
    list.fillRowView(cell, row);
    return {cell.stateImgCellValue->image().name(), cell.deviceTypeCellValue->image().name(),
            cell.connStopBtn->isEnabled(), cell.mainControlBtn->isEnabled()};
}

TEST(ListenerTable, RowViewsShowStateTypeAndWhichButtonsWork) {
    auto list = std::make_shared<zv::ZVListenerViewController>();
    // States 0..5 and an unknown 9 on Android rows, then a connected iOS row.
    std::vector<zv::BaseDeviceModelPtr> rows;
    for (int s : {0, 1, 2, 3, 4, 5})
        rows.push_back(record("A" + std::to_string(s), zv::DeviceTypeAndroid, 0));
    rows.push_back(record("I", zv::DeviceTypeIOS, 0, ""));
    list->addDevicesAtStart(rows);
    // The rows were all added in state 0 and get their real state directly on the shared models,
    // so getConnectStateWithDeviceId does not run and the stop flags stay untouched.
    for (int s : {0, 1, 2, 3, 4, 5}) list->getModelWithDeviceId("A" + std::to_string(s))->setDeviceState(s);
    list->getModelWithDeviceId("I")->setDeviceState(3);

    // States 0, 4 and 5 share one image, but only 4 leaves the start/stop button enabled. The
    // master button needs state 3 and an Android phone: the iOS row in the same state does not get
    // it.
    const Shown want[] = {
        {"div_defeat", "Android_24", false, false},    {"div_ready", "Android_24", true, false},
        {"div_connecting", "Android_24", true, false}, {"div_connected", "Android_24", true, true},
        {"div_defeat", "Android_24", true, false},     {"div_defeat", "Android_24", false, false},
        {"div_connected", "apple_24", true, false}};
    for (int r = 0; r < 7; ++r) {
        zv::ZVPhoneListTableCellView cell;
        Shown got = fill(*list, r, cell);
        EXPECT_EQ(got.stateImage, want[r].stateImage) << "row " << r;
        EXPECT_EQ(got.typeImage, want[r].typeImage) << "row " << r;
        EXPECT_EQ(got.startStop, want[r].startStop) << "row " << r;
        EXPECT_EQ(got.master, want[r].master) << "row " << r;
        // The number column shows the slot, which equals row + 1 here because no row has been
        // vacated.
        EXPECT_EQ(cell.numberCellValue->text(), std::to_string(r + 1));
        EXPECT_EQ(cell.connectionModeValue->image().name(), "div_USB");
        EXPECT_EQ(cell.accessibilityIndex(), r);
        EXPECT_EQ(cell.connStopBtn->title(), "    停止");
        // The image follows the enabled flag, and the names are easy to mix up: btnEnable_green
        // belongs to the disabled button, btnNomal_green to the enabled one.
        EXPECT_EQ(cell.connStopBtn->image().name(), want[r].startStop ? "btnNomal_green" : "btnEnable_green");
    }
    // Row 6 is the iOS phone without a name. It is connected, so the column stays empty; the
    // serial stands in for the name only in a row that is not ready.
    zv::ZVPhoneListTableCellView nameless;
    list->fillRowView(nameless, 6);
    EXPECT_EQ(nameless.nameCellValue->text(), "");
    zv::ZVPhoneListTableCellView named;
    list->fillRowView(named, 1);
    EXPECT_EQ(named.nameCellValue->text(), "Phone");
}

// A phone adb lists but cannot use yet: its row names it by serial and says what to do; a row
// view used again for a ready phone shows the name and no tooltip.
TEST(ListenerTable, ARowNotReadyNamesItsSerialAndWhatToDo) {
    struct Case {
        const char* adbState;
        const char* text;     // under the serial in the name column
        const char* toolTip;  // a part of the tooltip
    };
    // The first three adb states have a text of their own. The last stands for a state without
    // one: the hint and the tooltip quote adb's word, so the user still sees something.
    const Case cases[] = {
        {"unauthorized", "未授权：请在手机上允许USB调试", "“允许USB调试吗？”"},
        {"no permissions (user in plugdev group; are your udev rules wrong?); see "
         "[http://developer.android.com/tools/device.html]",
         "无权限：请检查udev规则后重新插拔", "plugdev 组"},
        {"offline", "离线：请重新插拔USB线", "拔下USB线再插上"},
        {"authorizing", "未就绪（authorizing）", "adb 报告的状态为 authorizing"},
    };
    for (const auto& c : cases) {
        auto list = std::make_shared<zv::ZVListenerViewController>();
        auto unready = record("S1", zv::DeviceTypeAndroid, zv::DeviceStateNotReady, "");
        unready->setAdbState(c.adbState);
        list->addDevicesAtStart({unready, record("S2", zv::DeviceTypeAndroid, zv::DeviceStateReady)});
        zv::ZVPhoneListTableCellView cell;
        list->fillRowView(cell, 0);
        EXPECT_EQ(cell.nameCellValue->text(), "S1");
        EXPECT_EQ(cell.hintCellValue->text(), c.text);
        EXPECT_FALSE(cell.hintCellValue->isHidden());
        // rfind with position 0 can only match at the start, so this asks whether the tooltip
        // begins with the serial.
        EXPECT_EQ(cell.toolTipText().rfind("S1：", 0), 0u) << cell.toolTipText();
        EXPECT_NE(cell.toolTipText().find(c.toolTip), std::string::npos) << cell.toolTipText();
        // Same cell, now for the ready phone: the hint must be hidden and the tooltip emptied, or
        // S2 would carry the advice meant for S1.
        list->fillRowView(cell, 1);
        EXPECT_EQ(cell.nameCellValue->text(), "Phone");
        EXPECT_TRUE(cell.hintCellValue->isHidden());
        EXPECT_EQ(cell.toolTipText(), "");
    }
}

TEST(ListenerTable, WhileAMasterIsChosenOnlyItsRowOffersTheMasterButton) {
    auto list = std::make_shared<zv::ZVListenerViewController>();
    list->addDevicesAtStart({record("A", 0, 0), record("B", 0, 0)});
    // Both phones must be connected first, since the master button is off in other states;
    // otherwise row 1 would pass below for the wrong reason.
    for (const auto& row : list->rows()) row->setDeviceState(3);
    list->onBtnControlPro(0);
    zv::ZVPhoneListTableCellView master, other;
    EXPECT_TRUE(fill(*list, 0, master).master);
    EXPECT_EQ(master.mainControlBtn->title(), "取消主控");
    // Row 1 is just as connected as row 0, so only the chosen master can be what disables its
    // button.
    EXPECT_FALSE(fill(*list, 1, other).master);
    EXPECT_EQ(other.mainControlBtn->image().name(), "btnEnable_green");
    EXPECT_EQ(other.mainControlBtn->title(), "设置主控");
    // The master's row view, used again for the other row once the master is out of sight.
    fill(*list, 1, master);
    EXPECT_EQ(master.mainControlBtn->title(), "设置主控");
}

TEST(ListenerTable, RowButtonsReportTheirRowIndex) {
    // Stands in for the list as the cell's delegate. It is declared before the cell and so
    // outlives it, which matters because the cell is given its plain address.
    struct Recorder : zv::PhoneListDateDelegate {
        std::vector<std::pair<char, int>> calls;
        void onBtnStopPro(int row) override { calls.push_back({'s', row}); }
        void onBtnControlPro(int row) override { calls.push_back({'m', row}); }
    } recorder;
    zv::ZVPhoneListTableCellView cell;
    cell.delegate = &recorder;
    // 4 is an arbitrary row index; both buttons must report it unchanged.
    cell.setAccessibilityIndex(4);
    cell.connStopBtn->performClick();
    cell.mainControlBtn->performClick();
    cell.mainControlBtn->setEnabled(false);
    cell.mainControlBtn->performClick();  // a disabled button sends nothing
    // Exactly two calls in click order: the third click, on the disabled button, must not appear.
    EXPECT_EQ(recorder.calls, (std::vector<std::pair<char, int>>{{'s', 4}, {'m', 4}}));
}

}  // namespace
