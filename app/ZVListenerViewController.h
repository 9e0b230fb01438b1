#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ZVPhoneListTableCellView.h"
#include "core/Records.h"
#include "phone_window/PhoneWindowHost.h"
#include "platform/ui/TableView.h"

namespace zv {

class Button;
class ImageView;
class ScreensList;
class TextField;
class ZVMainViewController;
class ZorvelVidoSocket;
struct Notification;

// The main window's phone list and the hub of the application: starts every service when its
// view loads, keeps the table of phones (one row per phone, slot numbers from 1, agent port
// 18857 + slot), opens one phone window per ready phone and answers the phone windows' calls.
//
// It is made of parts, one topic each with its own state and lock, declared in the topic's
// header: PhoneRows (+Rows: the rows and the connected-once table), AndroidDeviceEvents
// (+Android: the device-event queue, the Android arrival, removal and state change and the
// start-up listing), IOSDevices (+iOS: the iOS devices' events, their checking rows and trust
// alerts), PlacementStore (+Placement: the placement entries and the removed-slot list),
// MasterChoice (+Master: the master phone), PhoneWindows (+Windows: the phone windows it hosts
// and their line-up) and DiskImageDownload (+DiskImage: the developer-disk-image download).
// What stays here is the start-up, the table and its views (+Table) and the operations other
// code calls; many of them only hand over to a part.
//
// Threads: the table, the windows and the views are used on the main thread; the iOS devices are
// handled there. The Android device events run one at a time on the device-event queue. The rows
// are also used from the watcher's, the USB monitor's, the stream clients' and the phone windows'
// start queues. No part's lock is held while calling the adb runner, a phone window, a stream
// client, the views or another part, except the leaves (the placement store's, the master
// choice's and the rows' locks: nothing is called while they are held).
class ZVListenerViewController : public PhoneWindowHost,
                                 public PhoneListDateDelegate,
                                 public TableViewDataSource,
                                 public TableViewDelegate,
                                 public std::enable_shared_from_this<ZVListenerViewController> {
  public:
    static constexpr double kRowHeight = 60;
    static constexpr double kVacatedRowHeight = 0.1;

    ZVListenerViewController();
    ~ZVListenerViewController() override;

    // The controller's view (made and loaded on first use, main thread).
    View* view();
    // Starts every service in order and lists the phones present (main thread).
    void viewDidLoad();

    // Table data source and delegate.
    int numberOfRowsInTableView(TableView* tableView) override;
    View* tableViewViewForRow(TableView* tableView, const std::string& columnIdentifier, int row) override;
    double tableViewHeightOfRow(TableView* tableView, int row) override;
    int rowCount() const;
    ListenDeviceModelPtr objectValueForRow(int row) const;
    double heightOfRow(int row) const;
    // Fills a row view for row r.
    void fillRowView(ZVPhoneListTableCellView& cell, int row);
    // What the row of an Android phone that adb lists but cannot use yet shows under its serial
    // and in its tooltip: what the user does about adb's state.
    struct NotReadyHint {
        std::string text, toolTip;
    };
    static NotReadyHint notReadyHint(const std::string& serial, const std::string& adbState);
    // The table's double-click: the clicked row's phone window blinks.
    void mouseClickDouble(int clickedRow);
    TableView* phoenListTableView() const { return phoenListTableView_; }
    ImageView* noDeviceConnect() const { return noDeviceConnect_; }

    // Calls of the phone windows and the Android watcher (any thread).
    std::vector<ListenDeviceModelPtr> findAndroidDevicesArray() const;
    ListenDeviceModelPtr getModelWithDeviceId(const std::string& deviceId) const override;
    void getConnectStateWithDeviceId(const std::string& deviceId, int state) override;
    void addConnDeviceId(const std::string& deviceId) override;
    bool checkDeviceIdConnect(const std::string& deviceId) const override;
    // Starts the phone's agent and, once it runs, connects the stream client. Blocks for the
    // whole agent start: never call it on the main thread.
    void adbStartConnSocket(const std::shared_ptr<ZorvelVidoSocket>& socket,
                            const std::shared_ptr<ScreensList>& cacheArray, int port,
                            const std::string& deviceId, SuccessHandler success, FailureHandler failure) override;
    // A phone window's reconnect button: a row that still counts as running is stopped first,
    // then started (main thread).
    void restartPhone(const std::string& deviceId) override;
    void showAboutWindow() override;

    // Placement entries.
    PhoneVCSizeDict getPhoneVCSizeDictWithDeviceId(const std::string& deviceId) const override;
    PhoneVCSizeDict getPreviousPhoneVCSizeDictWithDeviceId(const std::string& deviceId) const override;
    void addDicToPhoneVCSizeDict(const std::string& deviceId);
    void removeDicFromPhoneVCSizeDict(const std::string& deviceId);

    // Device events; the Android ones are carried out by the AndroidDeviceEvents part (+Android)
    // on its device-event queue.
    void deviceAddNotice(const Notification& note);
    void deviceRemovedNotice(const Notification& note);
    void deviceStateChangeNotice(const Notification& note);
    void closeWindow(const Notification& note);
    // Places a listed phone in the first vacated row or a new one; opens its window when ready.
    void insertOrReplaceDevice(const BaseDeviceModelPtr& record);
    void updateDeviceNumNilFlagWithDeviceId(const std::string& deviceId);
    void controllerDisappearWithDeviceId(const std::string& deviceId);
    // Rows made from the first listing (step 8 of the start): slots 1..n in listing order; the
    // windows of ready phones open on the main thread (at once when called there).
    void addDevicesAtStart(const std::vector<BaseDeviceModelPtr>& listed);
    // Runs the block on the device-event queue after the events handed to it before (tests wait
    // so for an event to be handled).
    void afterDeviceEvents(std::function<void()> block);

    // Start/stop, master choice, line-up and the tool bars' hide/show (main thread).
    void onBtnStopPro(int row) override;
    void onBtnControlPro(int row) override;
    void layout();
    void packUp();
    Button* layoutButton() const { return layoutBtn_; }
    Button* packUpButton() const { return packUpBtn_; }

    // iOS devices (main thread), carried out by the IOSDevices part (+iOS): arrival with the
    // trust alert, removal, a device that becomes usable, and the name an iOS window read.
    void iOSDeviceAdded(const Notification& note);
    void updateDevicePopup(bool usable);
    void iOSDeviceRemoved(const Notification& note);
    void iOSBecomeAble(const Notification& note);
    void updataIOSInfo(const Notification& note);
    // How many trust alerts are open (main thread).
    size_t openTrustAlerts() const;

    // Developer-disk-image download, carried out by the DiskImageDownload part (+DiskImage).
    // `downLoadDiskImageFile` starts the download of a version's
    // archive unless one is in flight (any thread, returns at once); `upZip` unpacks a downloaded
    // archive into the cache folder off the main thread, deletes it, ends the download of
    // `address` and posts the outcome on the main queue (any thread, returns at once).
    // `removeDiskImageLeftovers` removes what an unpack cut short by the end of the process left
    // in the cache folder, before any new unpack (start-up).
    void downLoadDiskImageFile(const std::string& version);
    void upZip(const std::string& path, const std::string& version, const std::string& address = "");
    void removeDiskImageLeftovers();
    void iOSBecomeUnable(const Notification& note);
    std::vector<std::string> downloadList() const;
    // Only "digits.digits" names an image; anything else would name folders we do not own.
    static bool isDiskImageVersion(const std::string& version);
    // http://host[:port]/mac_ios_diskImage/diskImage_<version>.zip, port 80 unless the host
    // setting carries one; "" for an unusable host or version.
    static std::string diskImageUrl(const std::string& host, const std::string& version);

    // Snapshots for callers that read the lists (tests, the line-up).
    std::vector<ListenDeviceModelPtr> rows() const;
    std::vector<std::shared_ptr<ZVMainViewController>> controllers() const override;
    std::vector<int64_t> removeGradeArray() const;
    int controlState() const;
    bool isHide() const { return isHide_; }

  private:
    // Opens the phone window of a live row that has none yet; a phone never gets two.
    void openPhoneWindow(const std::string& deviceId);
    void reloadTableOnMainQueue();
    void reloadTable();
    // Shows the no-device view (and hides the table) when no row holds a slot.
    void updateNoDeviceView();
    void showNoDeviceView(bool show);
    void buildView();
    // Places the table, the buttons and the no-device view for the view's size.
    void layoutView(const Size& size);

    // The parts the list is made of, each a whole topic with its own state and lock, declared in
    // the topic's header.
    class PlacementStore;
    std::unique_ptr<PlacementStore> placement_;
    class DiskImageDownload;
    std::unique_ptr<DiskImageDownload> diskImage_;
    class MasterChoice;
    std::unique_ptr<MasterChoice> master_;
    class PhoneWindows;
    std::unique_ptr<PhoneWindows> windows_;
    class AndroidDeviceEvents;
    std::unique_ptr<AndroidDeviceEvents> android_;
    class PhoneRows;
    std::unique_ptr<PhoneRows> rows_;
    class IOSDevices;
    std::unique_ptr<IOSDevices> ios_;

    bool isHide_ = false;

    View* view_ = nullptr;
    TableView* phoenListTableView_ = nullptr;
    ImageView* noDeviceConnect_ = nullptr;
    TextField* noDeviceText_ = nullptr;
    Button* layoutBtn_ = nullptr;
    Button* packUpBtn_ = nullptr;
    bool viewLoaded_ = false;
};

}  // namespace zv
