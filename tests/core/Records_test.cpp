/*
 * Checks the plain data records: their starting values, that a row keeps its fields when its slot
 * is released, and that threads can share them. PcInfoModel is one object per process, so the test
 * that changes it puts the old value back. The thread tests start real threads and compare whole
 * values, looking for a second instance or a half-written string.
 */
#include "core/Records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace zv {
namespace {

TEST(RecordsTest, NewRecordsStartEmptyAndAtZero) {
    PhoneInfoModel info;
    for (const std::string* text :
         {&info.logAddress, &info.errorLog, &info.guid, &info.mac, &info.phoneModel, &info.phoneVersion,
          &info.cpuType, &info.systemFlag, &info.resolution, &info.phoneFlag}) {
        EXPECT_EQ(*text, "");
    }
    EXPECT_EQ(info.connectState, 0);
    EXPECT_EQ(info.sdkVersion, 0);
    EXPECT_EQ(info.startType, 0);

    ListenDeviceModel row;
    EXPECT_EQ(row.deviceId(), "");
    EXPECT_EQ(row.deviceName(), "");
    EXPECT_EQ(row.deviceType(), 0);
    EXPECT_EQ(row.deviceState(), 0);
    EXPECT_EQ(row.deviceNum(), 0);
    EXPECT_FALSE(row.isMasterControl());
    EXPECT_FALSE(row.isStop());
    EXPECT_EQ(row.port(), 0);
    EXPECT_EQ(row.deviceConnectType(), 0);

    AppVo app;
    EXPECT_EQ(app.bundleId(), "");
    EXPECT_EQ(app.name(), "");
    EXPECT_TRUE(app.imgIcon().isNull());
}

TEST(RecordsTest, ARowInSlotThreeUsesPort18860AndKeepsItsFieldsWhenPulled) {
    // Filled as the phone list fills a row; the window controller shares the same record.
    auto row = std::make_shared<ListenDeviceModel>();
    row->setDeviceId("emulator-5554");
    row->setDeviceName("Pixel 7\n");
    row->setDeviceType(DeviceTypeAndroid);
    row->setDeviceState(DeviceStateReady);
    row->setDeviceNum(3);
    // Slot 3 gives 18860, so the base is 18857 and slot 1 uses 18858.
    row->setPort(kAgentPortBase + row->deviceNum());
    EXPECT_EQ(row->port(), 18860);

    // The base class pointer shares the same object, so it sees what is set through row.
    BaseDeviceModelPtr asListed = row;
    row->setDeviceNum(-1);
    EXPECT_EQ(row->deviceNum(), -1);
    // The port is stored, not worked out from the slot: setting the slot to -1 leaves it alone.
    EXPECT_EQ(row->port(), 18860);
    EXPECT_EQ(asListed->deviceId(), "emulator-5554");
    EXPECT_EQ(asListed->deviceName(), "Pixel 7\n");
    EXPECT_EQ(asListed->deviceState(), DeviceStateReady);
}

TEST(RecordsTest, OneSharedComputerRecordAcrossThreads) {
    constexpr int kThreads = 8;
    // Each thread writes its own element, so the vector needs no lock.
    std::vector<PcInfoModel*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++)
        threads.emplace_back([&, i] { seen[i] = &PcInfoModel::sharedPcInfoModel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<PcInfoModel*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], &PcInfoModel::sharedPcInfoModel());
}

TEST(RecordsTest, TextFieldsReadWholeValuesWhileAnotherThreadWrites) {
    PcInfoModel& pc = PcInfoModel::sharedPcInfoModel();
    const std::string before = pc.mac();
    const std::string a = "0A-1B-2C-3D-4E-5F";
    const std::string b(400, 'Z');  // long enough to live outside the string's own buffer
    ListenDeviceModel row;
    pc.setMac(a);
    row.setDeviceName(a);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; i++) {
            // The two fields alternate in opposite phase, so short and long texts keep replacing
            // each other in both.
            pc.setMac(i % 2 ? a : b);
            row.setDeviceName(i % 2 ? b : a);
        }
    });
    int torn = 0;
    for (int i = 0; i < 20000; i++) {
        std::string m = pc.mac();
        std::string n = row.deviceName();
        // Mixed values are counted rather than asserted: leaving the test here would destroy a
        // thread that is still joinable and end the process.
        if ((m != a && m != b) || (n != a && n != b)) torn++;
    }
    // The writer loops until this is set, so it has to come before the join.
    stop = true;
    writer.join();
    EXPECT_EQ(torn, 0);
    pc.setMac(before);
}

}  // namespace
}  // namespace zv
