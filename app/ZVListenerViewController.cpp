/*
 * Turns the phone list's start-up, device events and button presses into changes of rows, phone
 * windows, placement entries and the master choice. viewDidLoad starts the services and subscribes
 * to the notifications; from then on each handler finds a row by device id or index and calls the
 * parts in turn. A row with a deviceNum above 0 is live, and one with -1 is vacated but still in
 * the list. The controller must already be owned by a shared_ptr when viewDidLoad runs, because
 * the callbacks registered there hold weak pointers to it.
 */
#include "app/ZVListenerViewController.h"

#include <algorithm>

#include "android/AndroidDeviceWatcher.h"
#include "android/RunAdbCommend.h"
#include "android/ZorvelUsbMonitor.h"
#include "app/AppDelegate.h"
#include "app/ZVListenerViewController+Android.h"
#include "app/ZVListenerViewController+DiskImage.h"
#include "app/ZVListenerViewController+Master.h"
#include "app/ZVListenerViewController+Placement.h"
#include "app/ZVListenerViewController+Rows.h"
#include "app/ZVListenerViewController+Windows.h"
#include "app/ZVListenerViewController+iOS.h"
#include "app/ZorvelAboutWindow.h"
#include "core/LogManager.h"
#include "phone_window/PhoneWindowNotifications.h"
#include "phone_window/ZVMainViewController.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemLog.h"
#include "stream/ZorvelVidoSocket.h"

namespace zv {

// The parts are built in the order the header declares them, whatever the order written here.
// Those given *this receive a controller whose later parts do not exist yet, so their constructors
// may keep the reference but not call back through it.
ZVListenerViewController::ZVListenerViewController()
    : placement_(std::make_unique<PlacementStore>()),
      diskImage_(std::make_unique<DiskImageDownload>(*this)),
      master_(std::make_unique<MasterChoice>()),
      windows_(std::make_unique<PhoneWindows>(*this)),
      android_(std::make_unique<AndroidDeviceEvents>(*this)),
      rows_(std::make_unique<PhoneRows>()),
      ios_(std::make_unique<IOSDevices>(*this)) {}

// Defined in this file because deleting the unique_ptr members needs the complete part types,
// which the header only declares. The body runs before the members are destroyed, so the observers
// registered under `this` are gone while the parts still exist.
ZVListenerViewController::~ZVListenerViewController() {
    NotificationCenter::defaultCenter().removeObserver(this);
}

// ---- start-up -------------------------------------------------------------------------------

void ZVListenerViewController::viewDidLoad() {
    LogManager::sharedLogManager();
    ios_->startDeviceManager();
    RunAdbCommend::sharedAdbCommendManager();  // starts the device watcher
    rows_->clear();
    placement_->clear();
    windows_->clear();
    diskImage_->clear();
    AppDelegate::shared().setZvListenerVC(shared_from_this());
    // Weak, so that neither the watcher's provider nor the notification centre keeps the
    // controller alive; once it is gone the provider returns an empty list.
    std::weak_ptr<ZVListenerViewController> weak = weak_from_this();
    // A vacated row is still handed out while its phone has no live row. If phone A has a vacated
    // row and a new one in slot 3, only the slot 3 row goes out.
    AndroidDeviceWatcher::setPhoneListProvider([weak] {
        std::vector<BaseDeviceModelPtr> out;
        auto self = weak.lock();
        if (!self) return out;
        // A vacated row of a phone that has come back in another row is history: the phone's
        // live row is the one that counts.
        for (auto& row : self->findAndroidDevicesArray())
            if (row->deviceNum() > 0 || !self->rows_->hasLive(row->deviceId())) out.push_back(row);
        return out;
    });

    // The first listing, on the device-event queue ahead of every event.
    android_->listAtStart();

    master_->reset();
    isHide_ = false;
    reloadTable();

    ZorvelUsbMonitor::sharedInstanceOpenMonitor();

    auto& center = NotificationCenter::defaultCenter();
    auto observe = [&](const char* name, void (ZVListenerViewController::*handler)(const Notification&)) {
        // `this` is the key the destructor uses to remove the observers; the weak pointer drops a
        // notification that arrives when the controller is already going away.
        center.addObserver(this, name, [weak, handler](const Notification& note) {
            if (auto self = weak.lock()) ((*self).*handler)(note);
        });
    };
    observe(kDeviceAddNotification, &ZVListenerViewController::deviceAddNotice);
    observe(kDeviceRemovedNotification, &ZVListenerViewController::deviceRemovedNotice);
    observe(kDeviceStateChangeNotification, &ZVListenerViewController::deviceStateChangeNotice);
    observe(kCloseWindowNotification, &ZVListenerViewController::closeWindow);
    ios_->observeNotifications();
}

// ---- the table's rows and the phone windows' calls ---------------------------------------------

int ZVListenerViewController::numberOfRowsInTableView(TableView*) { return rowCount(); }

double ZVListenerViewController::tableViewHeightOfRow(TableView*, int row) { return heightOfRow(row); }

// A vacated row stays in the list, so the rows after it keep their indexes; it is made almost flat
// instead of being removed. An index without a row object gets the full height.
double ZVListenerViewController::heightOfRow(int row) const {
    auto model = objectValueForRow(row);
    if (model && model->deviceNum() == -1) return kVacatedRowHeight;
    return kRowHeight;
}

void ZVListenerViewController::adbStartConnSocket(const std::shared_ptr<ZorvelVidoSocket>& socket,
                                                  const std::shared_ptr<ScreensList>& cacheArray, int port,
                                                  const std::string& deviceId, SuccessHandler success,
                                                  FailureHandler failure) {
    // `port` is the phone's side, while the success callback receives the local port to connect
    // to, which may be a different number. The lambdas copy the shared pointers, so the socket and
    // the screen list live as long as the callbacks do.
    std::string portText = std::to_string(port);
    RunAdbCommend::sharedAdbCommendManager()->adbStartPhoneService(
        deviceId, portText, "1",
        [socket, cacheArray, success](const std::string& serial, int localPort) {
            // The stream comes through the local end that adb chose for the phone's port. The
            // agent may still be starting (a loaded phone, a slow shell): its first connect waits
            // for it a few seconds before the start counts as failed.
            if (socket)
                socket->socketConnectHost(serial, cacheArray, localPort,
                                          ZorvelVidoSocket::kFirstConnectPatience);
            // Reported once the connect call has returned, and also when no socket was passed.
            if (success) success(serial);
        },
        [failure](const std::string& serial, int code) {
            if (failure) failure(serial, code);
        });
}

void ZVListenerViewController::restartPhone(const std::string& deviceId) {
    auto list = rows();
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i]->deviceId() != deviceId) continue;
        if (list[i]->deviceNum() <= 0) return;  // the phone is gone: its slot was freed
        SystemLog::log("Reconnecting " + deviceId + " from its window");
        // A row that still counts as running is stopped first, then started.
        if (!list[i]->isStop()) onBtnStopPro(static_cast<int>(i));
        // onBtnStopPro toggles, so a running row goes to stopped above and back to running here,
        // while a row that was already stopped is toggled once, by this call.
        onBtnStopPro(static_cast<int>(i));
        return;
    }
}

void ZVListenerViewController::showAboutWindow() { ZorvelAboutWindow::defaultController().showWindow(); }

// ---- table ------------------------------------------------------------------------------------

void ZVListenerViewController::mouseClickDouble(int clickedRow) {
    if (clickedRow < 0) return;
    if (clickedRow > static_cast<int>(windows_->count())) return;
    auto row = objectValueForRow(clickedRow);
    if (!row) return;
    for (const auto& c : windows_->withDeviceId(row->deviceId())) c->beSelected();
}

void ZVListenerViewController::reloadTableOnMainQueue() {
    std::weak_ptr<ZVListenerViewController> weak = weak_from_this();
    // Lets other threads ask for a reload: the table is touched only when the block runs on the
    // main queue.
    dispatch::mainQueue()->async([weak] {
        if (auto self = weak.lock()) self->reloadTable();
    });
}

void ZVListenerViewController::updateNoDeviceView() {
    // This only turns the no-device view on; with a live row present the call goes straight to the
    // reload.
    if (!rows_->anyLive()) showNoDeviceView(true);
    reloadTable();
}

// ---- a phone gone, a window closed ------------------------------------------------------------

void ZVListenerViewController::updateDeviceNumNilFlagWithDeviceId(const std::string& deviceId) {
    if (!getModelWithDeviceId(deviceId)) return;
    // The windows go first, while the row can still be found by its device id as a live one.
    controllerDisappearWithDeviceId(deviceId);
    int64_t slot = 0;
    // The old slot comes back through the pointer because the vacated row no longer holds it.
    ListenDeviceModelPtr vacated = rows_->vacate(deviceId, &slot);
    // The rows are used from several threads, so the row may have been vacated since the check
    // above; stopping here keeps its slot from being recorded without a row behind it.
    if (!vacated) return;
    placement_->addRemovedSlot(slot);
    master_->endIfMaster(vacated);
}

void ZVListenerViewController::closeWindow(const Notification& note) {
    std::string id = note.objectString();
    // Closing a window does not remove the phone: its row stays listed as stopped and ready, keeps
    // its deviceNum, and can be started again from its button.
    if (auto row = getModelWithDeviceId(id)) {
        row->setIsStop(true);
        row->setDeviceState(DeviceStateReady);
        master_->endIfMaster(row);
        // The slot is listed as removed although the row still carries the number; onBtnStopPro
        // takes it off that list when the row starts again.
        placement_->addRemovedSlot(row->deviceNum());
        removeDicFromPhoneVCSizeDict(id);
    }
    reloadTable();
}

// ---- start/stop and master buttons ----------------------------------------------------------

void ZVListenerViewController::onBtnStopPro(int r) {
    ListenDeviceModelPtr row;
    std::vector<std::shared_ptr<ZVMainViewController>> targets;
    row = objectValueForRow(r);
    // Called before the flag flips, so the master choice sees the state the row had when the
    // button was pressed. It is called even when r names no row, and must accept a null one.
    master_->stopPressed(r, row);
    if (!row) return;
    // From here on isStop() is the new state, and the loop brings the phone's windows in line with
    // it.
    row->setIsStop(!row->isStop());
    targets = windows_->withDeviceId(row->deviceId());
    std::string id = row->deviceId();
    for (const auto& c : targets) {
        if (row->isStop()) {
            c->setIsStop(true);
            c->setMainControl(row->isMasterControl());
            removeDicFromPhoneVCSizeDict(id);
        } else {
            // The placement entry is made before the window is told to run, so it is there when
            // the window starts.
            addDicToPhoneVCSizeDict(id);
            c->setIsStop(false);
            c->setMainControl(row->isMasterControl());
            // Undoes the addRemovedSlot of closeWindow: a slot in use again must not stay on the
            // removed list.
            placement_->takeEveryRemovedSlot(row->deviceNum());
        }
    }
}

void ZVListenerViewController::onBtnControlPro(int r) {
    ListenDeviceModelPtr row;
    std::shared_ptr<ZVMainViewController> target;
    row = objectValueForRow(r);
    // Like stopPressed, this gets the row before the null check. The window is told last, so that
    // it receives the master flag as masterPressed left it.
    master_->masterPressed(r, row);
    if (!row) return;
    target = windows_->firstWithDeviceId(row->deviceId());
    reloadTable();
    if (target) target->setMainControl(row->isMasterControl());
}

}  // namespace zv
