/*
 * Checks how ZVListenerViewController numbers its rows, tracks their state and reacts to the row
 * buttons. Each test builds its own controller, feeds it models from listed() through
 * addDevicesAtStart, drives it by device id or by row index, and reads the result back. Slots
 * count from 1 while row indexes count from 0, so slot 2 is row 1 until rows are vacated. The
 * controller shares its models with the caller: a row fetched once with getModelWithDeviceId shows
 * later changes without being fetched again.
 */
#include <gtest/gtest.h>

#include "app/ZVListenerViewController.h"
#include "phone_window/PhoneWindowNotifications.h"
#include "platform/NotificationCenter.h"
#include "tests/support/TestSupport.h"

using zv::BaseDeviceModel;
using zv::BaseDeviceModelPtr;
using zv::ZVListenerViewController;

namespace {

// A listed phone that adb does not report ready yet: it gets a row and no window.
BaseDeviceModelPtr listed(const std::string& id, int type = zv::DeviceTypeAndroid, int state = 0) {
    auto m = std::make_shared<BaseDeviceModel>();
    m->setDeviceId(id);
    m->setDeviceName("model-" + id);
    m->setDeviceType(type);
    m->setDeviceState(state);
    return m;
}

// One expected row. A num of -1 means vacated, and such a row still has an id and a port to
// compare.
struct Slot {
    std::string id;
    int num;
    int port;
};

void expectRows(const ZVListenerViewController& list, const std::vector<Slot>& want) {
    auto rows = list.rows();
    // ASSERT leaves this helper on a size mismatch, before the loop could index past the end of
    // rows. The calling test still runs on.
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(rows[i]->deviceId(), want[i].id) << "row " << i;
        EXPECT_EQ(rows[i]->deviceNum(), want[i].num) << "row " << i;
        EXPECT_EQ(rows[i]->port(), want[i].port) << "row " << i;
        EXPECT_EQ(list.heightOfRow(static_cast<int>(i)), want[i].num == -1 ? 0.1 : 60.0) << "row " << i;
    }
}

// Ports follow the slot as 18857 + slot: slot 1 has 18858 and slot 4 has 18861. A phone that takes
// over a vacated row therefore gets the port that row had before.
TEST(ListenerRows, SlotsPortsAndVacatedRowsFollowTheNumberingRule) {
    auto list = std::make_shared<ZVListenerViewController>();
    list->addDevicesAtStart({listed("A"), listed("B"), listed("C")});
    expectRows(*list, {{"A", 1, 18858}, {"B", 2, 18859}, {"C", 3, 18860}});
    for (const auto& row : list->rows()) {
        EXPECT_FALSE(row->isMasterControl());
        EXPECT_FALSE(row->isStop());
        EXPECT_EQ(row->deviceConnectType(), 0);
        EXPECT_EQ(row->deviceName(), "model-" + row->deviceId());
    }

    // B is unplugged: its row stays with slot -1 and keeps its port; C keeps its slot.
    list->updateDeviceNumNilFlagWithDeviceId("B");
    expectRows(*list, {{"A", 1, 18858}, {"B", -1, 18859}, {"C", 3, 18860}});
    // The freed slot number is remembered here, not the row index: B sat in row 1 and held slot 2.
    EXPECT_EQ(list->removeGradeArray(), std::vector<int64_t>({2}));

    // The next phone takes the vacated row; the one after it is appended.
    list->insertOrReplaceDevice(listed("D"));
    list->insertOrReplaceDevice(listed("E"));
    // D used up the remembered slot 2, so E found nothing free and was appended as slot 4 with
    // port 18857 + 4.
    expectRows(*list, {{"A", 1, 18858}, {"D", 2, 18859}, {"C", 3, 18860}, {"E", 4, 18861}});
    EXPECT_TRUE(list->removeGradeArray().empty());
    EXPECT_TRUE(list->controllers().empty());

    // Two vacated rows: the lower one is taken first.
    list->updateDeviceNumNilFlagWithDeviceId("C");
    list->updateDeviceNumNilFlagWithDeviceId("A");
    list->insertOrReplaceDevice(listed("F"));
    // C was vacated before A, yet F lands in slot 1: the lowest number wins, not the oldest
    // vacancy. C keeps its id and port until another phone takes its row.
    expectRows(*list, {{"F", 1, 18858}, {"D", 2, 18859}, {"C", -1, 18860}, {"E", 4, 18861}});
    // Vacated rows are counted too: three live rows and C make 4.
    EXPECT_EQ(list->numberOfRowsInTableView(nullptr), 4);
}

// The Android rows come back in reverse list order with the iOS row B left out, so A, B, D gives
// D, A.
TEST(ListenerRows, AndroidRowsComeLastFirstAndLookupsTakeTheFirstRow) {
    auto list = std::make_shared<ZVListenerViewController>();
    list->addDevicesAtStart({listed("A"), listed("B", zv::DeviceTypeIOS), listed("D")});
    auto android = list->findAndroidDevicesArray();
    ASSERT_EQ(android.size(), 2u);
    EXPECT_EQ(android[0]->deviceId(), "D");
    EXPECT_EQ(android[1]->deviceId(), "A");

    // A identifier in a vacated row and a live row: the first in list order answers.
    list->updateDeviceNumNilFlagWithDeviceId("A");
    list->insertOrReplaceDevice(listed("X"));
    list->insertOrReplaceDevice(listed("A"));
    // X took over the row that A had vacated (slot 1), so A came back as a new row after slots 1
    // to 3 and answers with slot 4.
    EXPECT_EQ(list->getModelWithDeviceId("A")->deviceNum(), 4);
    EXPECT_EQ(list->getModelWithDeviceId("nobody"), nullptr);
}

// States 2 and 3 clear the stop flag and 0, 1, 4 and 5 set it. State 7 is stored but leaves the
// flag as it was, which is why it is tried with both starting values.
TEST(ListenerRows, ConnectStatesMarkRowsStoppedOrRunning) {
    auto list = std::make_shared<ZVListenerViewController>();
    list->addDevicesAtStart({listed("A")});
    auto row = list->getModelWithDeviceId("A");
    struct Case {
        int state;
        bool stopBefore;
        bool stopAfter;
    };
    // For the states that decide the flag, stopBefore is the opposite of stopAfter, so a call that
    // did nothing would fail.
    for (Case c : {Case{0, false, true}, Case{1, false, true}, Case{2, true, false}, Case{3, true, false},
                   Case{4, false, true}, Case{5, false, true}, Case{7, false, false}, Case{7, true, true}}) {
        row->setIsStop(c.stopBefore);
        list->getConnectStateWithDeviceId("A", c.state);
        EXPECT_EQ(row->deviceState(), c.state);
        EXPECT_EQ(row->isStop(), c.stopAfter) << "state " << c.state;
    }
    list->getConnectStateWithDeviceId("nobody", 3);  // no row: nothing changes
    // 7 is the state left by the last case of the loop; a call that fell through to some other row
    // would have made it 3.
    EXPECT_EQ(row->deviceState(), 7);

    EXPECT_FALSE(list->checkDeviceIdConnect("A"));
    list->addConnDeviceId("A");
    EXPECT_TRUE(list->checkDeviceIdConnect("A"));
    EXPECT_FALSE(list->checkDeviceIdConnect("B"));
}

// The search goes down from the phone's own slot and skips slots without an entry: C in slot 3
// finds A in slot 1 until B in slot 2 has one.
TEST(ListenerRows, PreviousPlacementIsTheNearestLowerSlotWithAnEntry) {
    auto list = std::make_shared<ZVListenerViewController>();
    list->addDevicesAtStart({listed("A"), listed("B"), listed("C")});
    // The fallback differs from a fresh entry only in y, "1000" against "0", so this check can
    // tell the two apart.
    auto isDefault = [](const zv::PhoneVCSizeDict& d) {
        return d && *d == std::map<std::string, std::string>{
                              {"x", "0"}, {"y", "1000"}, {"width", "0"}, {"height", "0"}};
    };
    list->addDicToPhoneVCSizeDict("A");
    EXPECT_TRUE(isDefault(list->getPreviousPhoneVCSizeDictWithDeviceId("A")));  // slot 1
    list->addDicToPhoneVCSizeDict("C");
    // Compares the handles, not the maps behind them. Fresh entries hold equal values, so
    // comparing contents could not tell A's entry from B's.
    EXPECT_EQ(list->getPreviousPhoneVCSizeDictWithDeviceId("C"), list->getPhoneVCSizeDictWithDeviceId("A"));
    list->addDicToPhoneVCSizeDict("B");
    EXPECT_EQ(list->getPreviousPhoneVCSizeDictWithDeviceId("C"), list->getPhoneVCSizeDictWithDeviceId("B"));
    list->removeDicFromPhoneVCSizeDict("A");
    list->removeDicFromPhoneVCSizeDict("B");
    EXPECT_TRUE(isDefault(list->getPreviousPhoneVCSizeDictWithDeviceId("C")));  // only its own entry
    EXPECT_EQ(*list->getPhoneVCSizeDictWithDeviceId("C"),
              (std::map<std::string, std::string>{{"x", "0"}, {"y", "0"}, {"width", "0"}, {"height", "0"}}));
    EXPECT_EQ(list->getPhoneVCSizeDictWithDeviceId("A"), nullptr);
}

// Closing a window does three things to its row: state 3 falls back to 1 with the stop flag set,
// slot 2 joins the free slots, and the placement entry is dropped.
TEST(ListenerRows, ClosedWindowLeavesItsRowReadyAndStopped) {
    auto list = std::make_shared<ZVListenerViewController>();
    list->addDevicesAtStart({listed("A"), listed("B")});
    list->addDicToPhoneVCSizeDict("B");
    auto row = list->getModelWithDeviceId("B");
    row->setDeviceState(3);
    zv::Notification note{zv::kCloseWindowNotification, std::string("B"), {}};
    list->closeWindow(note);
    EXPECT_EQ(row->deviceState(), 1);
    EXPECT_TRUE(row->isStop());
    EXPECT_EQ(list->removeGradeArray(), std::vector<int64_t>({2}));
    EXPECT_EQ(list->getPhoneVCSizeDictWithDeviceId("B"), nullptr);
    list->closeWindow({zv::kCloseWindowNotification, std::string("nobody"), {}});  // no row: nothing changes
    EXPECT_EQ(list->removeGradeArray(), std::vector<int64_t>({2}));
}

// The argument is a row index, so 1 means B. The same button turns master mode on and off, and
// controlState goes between 1 and 0 along with the row's own flag.
TEST(ListenerRows, MasterButtonTogglesMasterModeAndStoppingTheMasterEndsIt) {
    auto list = std::make_shared<ZVListenerViewController>();
    list->addDevicesAtStart({listed("A"), listed("B")});
    list->onBtnControlPro(1);
    EXPECT_EQ(list->controlState(), 1);
    EXPECT_TRUE(list->getModelWithDeviceId("B")->isMasterControl());
    list->onBtnControlPro(1);
    EXPECT_EQ(list->controlState(), 0);
    EXPECT_FALSE(list->getModelWithDeviceId("B")->isMasterControl());

    list->onBtnControlPro(1);
    // Stopping the master row must also clear the master state, or the list would stay in master
    // mode for a phone that no longer runs.
    list->onBtnStopPro(1);
    EXPECT_EQ(list->controlState(), 0);
    EXPECT_FALSE(list->getModelWithDeviceId("B")->isMasterControl());
    EXPECT_TRUE(list->getModelWithDeviceId("B")->isStop());
    list->onBtnStopPro(7);  // no such row
    // Indexes on both sides of the valid range 0 to 1 have to be ignored; these calls pass by
    // returning.
    list->mouseClickDouble(-1);
    list->mouseClickDouble(5);
}

}  // namespace
