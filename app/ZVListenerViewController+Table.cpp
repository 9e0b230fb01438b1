// The phone list's views: the table with its row views, the no-device view and the two
// window-wide buttons.

#include <QResizeEvent>
#include <algorithm>
#include <functional>

#include "app/ZVListenerViewController.h"
#include "app/ZVListenerViewController+Master.h"
#include "app/ZVListenerViewController+iOS.h"
#include "core/DeviceNameText.h"
#include "phone_window/PhoneWindowNotifications.h"
#include "platform/Localize.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/TextField.h"

namespace zv {

namespace {
// Builds the list's views on the first call of view() and refills them from the current rows. The
// container view reports each size change to layoutView, which places the table, the buttons and
// the no-device picture. On a reload the table asks the controller, its data source and delegate,
// for row views; fillRowView draws each one from the row's model, the master's state and, for iOS,
// the iOS part. Row views are reused, so what one row sets must be set again for the next. Changes
// to a row become visible only through reloadTable.
constexpr double kViewWidth = 560;
constexpr double kViewHeight = 420;
// A button of height 32 at y 10 leaves 10 points free below and above it: 10 + 32 + 10 = 52.
constexpr double kButtonBarHeight = 52;
// The same string names the column and the view factory, because tableViewViewForRow hands the
// column it is given straight to makeViewWithIdentifier.
constexpr const char* kRowIdentifier = "ZVPhoneListTableCellView";

// The list's view follows its window's size: the table takes the whole width above the button
// bar, the buttons keep to the right edge.
class PhoneListView : public View {
  public:
    PhoneListView(const Rect& frame, std::function<void(const Size&)> layout)
        : View(frame), layout_(std::move(layout)) {}
    // The callback gets the requested size, while resizeEvent passes on the size Qt has set. Both
    // may run for one change; that does no harm, since layoutView computes every position from the
    // size alone.
    void setFrame(const Rect& frame) override {
        View::setFrame(frame);
        if (layout_) layout_(frame.size);
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        View::resizeEvent(event);
        if (layout_) layout_(frame().size);
    }

  private:
    // The callback made in buildView holds the controller as a raw pointer, so it may run only
    // while the controller lives.
    std::function<void(const Size&)> layout_;
};
}  // namespace

// The views are made at the first call. buildView sets view_ in its first statement, so a call to
// view() from viewDidLoad returns the same view instead of building another.
View* ZVListenerViewController::view() {
    if (!view_) {
        buildView();
        viewDidLoad();
    }
    return view_;
}

void ZVListenerViewController::buildView() {
    view_ = new PhoneListView(Rect(0, 0, kViewWidth, kViewHeight),
                              [this](const Size& size) { layoutView(size); });
    phoenListTableView_ =
        new TableView(Rect(0, kButtonBarHeight, kViewWidth, kViewHeight - kButtonBarHeight));
    phoenListTableView_->setColumnIdentifier(kRowIdentifier);
    phoenListTableView_->registerViewFactory(kRowIdentifier,
                                             [] { return new ZVPhoneListTableCellView(kViewWidth); });
    phoenListTableView_->setRowHeight(kRowHeight);
    phoenListTableView_->setDataSource(this);
    phoenListTableView_->setDelegate(this);
    phoenListTableView_->setBackgroundColor(Qt::white);
    view_->addSubview(phoenListTableView_);

    layoutBtn_ = new Button(Rect(0, 10, 100, 32));
    layoutBtn_->setTitle(L("一键排列"));
    layoutBtn_->setBordered(true);
    layoutBtn_->setAction([this] { layout(); });
    view_->addSubview(layoutBtn_);
    packUpBtn_ = new Button(Rect(0, 10, 100, 32));
    // Image and title must match isHide_ being false, the state from which packUp's next click
    // hides.
    packUpBtn_->setImage(Image::named("btn_hide"));
    packUpBtn_->setTitle(L("收起"));
    packUpBtn_->setBordered(true);
    packUpBtn_->setAction([this] { packUp(); });
    view_->addSubview(packUpBtn_);

    // Shown instead of the table while no phone is listed.
    noDeviceConnect_ =
        new ImageView(Rect(0, kButtonBarHeight, kViewWidth, kViewHeight - kButtonBarHeight + 200));
    noDeviceConnect_->setImage(Image::named("icon_USB"));
    noDeviceConnect_->setImageScaling(ImageScaling::None);
    noDeviceConnect_->setHidden(true);
    view_->addSubview(noDeviceConnect_);
    noDeviceText_ = new TextField(Rect(0, 200, 240, 40));
    noDeviceText_->setDrawsBackground(false);
    noDeviceText_->setEditable(false);
    noDeviceText_->setAlignment(TextAlignment::Center);
    noDeviceText_->setTextColor(Qt::gray);
    noDeviceText_->setText(L("没有连接设备，请插入USB连接设备"));
    // The text is a child of the picture: it hides and shows with it, and its origin counts from
    // the picture's corner.
    noDeviceConnect_->addSubview(noDeviceText_);
    // The container got its size before its children existed, so the first layout is run by hand.
    layoutView(view_->frame().size);

    phoenListTableView_->setDoubleAction([this] { mouseClickDouble(phoenListTableView_->clickedRow()); });
}

void ZVListenerViewController::layoutView(const Size& size) {
    // Only the table is tested, yet all the views are used below. Nothing may resize the container
    // between the creation of the table and that of the no-device text.
    if (!phoenListTableView_) return;
    // The clamp keeps a very low window from giving a negative height: at height 40, 40 - 52 = -12
    // becomes 0.
    const Rect tableFrame(0, kButtonBarHeight, size.width, std::max(0.0, size.height - kButtonBarHeight));
    phoenListTableView_->setFrame(tableFrame);
    // At width 560 the buttons start at 340 and 450. Each is 100 wide, which leaves 10 points
    // between them and 10 at the right edge.
    layoutBtn_->setFrameOrigin(Point{size.width - 220, 10});
    packUpBtn_->setFrameOrigin(Point{size.width - 110, 10});
    // The no-device picture stands 200 points taller than the table, its text centred across.
    noDeviceConnect_->setFrame(Rect(0, kButtonBarHeight, size.width, tableFrame.height() + 200));
    // Half of the text's width of 240 is 120: at width 560 it runs from 160 to 400.
    noDeviceText_->setFrameOrigin(Point{size.width / 2 - 120, 200});
}

// Picture and table swap, so one of them is visible at a time. A call before the views are built
// is dropped, not remembered.
void ZVListenerViewController::showNoDeviceView(bool show) {
    if (!noDeviceConnect_) return;
    noDeviceConnect_->setHidden(!show);
    phoenListTableView_->setHidden(show);
}

void ZVListenerViewController::reloadTable() {
    if (phoenListTableView_) phoenListTableView_->reloadData();
}

View* ZVListenerViewController::tableViewViewForRow(TableView* tableView, const std::string& column,
                                                    int row) {
    auto* cell = dynamic_cast<ZVPhoneListTableCellView*>(tableView->makeViewWithIdentifier(column));
    if (!cell) return nullptr;
    fillRowView(*cell, row);
    return cell;
}

void ZVListenerViewController::fillRowView(ZVPhoneListTableCellView& cell, int r) {
    auto row = objectValueForRow(r);
    if (!row) return;
    // Read once for the whole row, so that the master button's enabled state and its title rest on
    // the same pair.
    const auto [controlState, controlIndex] = master_->state();
    cell.numberBackGroundImgValue->setImage(Image::named("number_bg"));
    cell.numberCellValue->setText(std::to_string(row->deviceNum()));
    // The name comes as adb prints it (line end included) or as the device reports it (anything
    // at all): the row shows one bounded line of it.
    std::string name = DeviceNameText::shown(row->deviceName());
    std::string toolTip, hintText;
    // An Android phone that is not ready is shown by its serial, with the reason as hint and
    // tooltip.
    if (row->deviceType() == DeviceTypeAndroid && row->deviceState() == DeviceStateNotReady) {
        NotReadyHint hint = notReadyHint(row->deviceId(), row->adbState());
        name = row->deviceId();
        hintText = hint.text;
        toolTip = hint.toolTip;
    } else if (row->deviceType() == DeviceTypeIOS) {
        ios_->rowText(*row, name, toolTip);
    }
    cell.nameCellValue->setText(name);
    cell.setHint(hintText);
    // Row views are used again for other rows: a ready row has no tooltip.
    cell.setToolTip(toolTip);

    auto show = [&](const char* image, bool startStop, bool master) {
        cell.stateImgCellValue->setImage(Image::named(image));
        cell.connStopBtn->setEnabled(startStop);
        cell.mainControlBtn->setEnabled(master);
    };
    switch (row->deviceState()) {
        case DeviceStateNotReady:
            show("div_defeat", false, false);
            break;
        case DeviceStateReady:
            show("div_ready", true, false);
            break;
        case DeviceStateConnecting:
            show("div_connecting", true, false);
            break;
        // With no master set, every connected row may become it. Once there is one, only its own
        // row keeps the button, to cancel it.
        case DeviceStateConnected:
            show("div_connected", true, controlState == 0 || row->isMasterControl());
            break;
        // Same picture as a row that is not ready, but the start/stop button stays usable.
        case DeviceStateFailed:
            show("div_defeat", true, false);
            break;
        case DeviceStateUnsupported:
            show("div_defeat", false, false);
            break;
        default:
            break;
    }
    if (row->deviceConnectType() == 0)
        cell.connectionModeValue->setImage(Image::named("div_USB"));
    else if (row->deviceConnectType() == 1)
        cell.connectionModeValue->setImage(Image::named("div_WIFI"));
    cell.connStopBtn->setTitle(L(row->isStop() ? "    启动" : "    停止"));
    // Only the master's row offers to cancel it; a row view that showed the master before it was
    // used again for another row (the table reuses the views of rows scrolled out of sight) must
    // not carry that title over.
    if (controlIndex == r)
        cell.mainControlBtn->setTitle(L(controlState != 0 ? "取消主控" : "设置主控"));
    else
        cell.mainControlBtn->setTitle(L("设置主控"));
    if (row->deviceType() == DeviceTypeAndroid) {
        cell.deviceTypeCellValue->setImage(Image::named("Android_24"));
    } else if (row->deviceType() == DeviceTypeIOS) {
        cell.deviceTypeCellValue->setImage(Image::named("apple_24"));
        // Must come after the switch, which enables this button for a connected row when there is
        // no master.
        cell.mainControlBtn->setEnabled(false);
    }
    // While its first check runs, an iOS device has no window to start or stop.
    if (row->deviceType() == DeviceTypeIOS && ios_->isChecking(row->deviceId())) cell.connStopBtn->setEnabled(false);
    cell.setAccessibilityIndex(r);
    cell.delegate = this;
    if (phoenListTableView_) phoenListTableView_->setSelectionHighlightStyle(SelectionHighlightStyle::None);
    cell.styleButtons();
}

ZVListenerViewController::NotReadyHint ZVListenerViewController::notReadyHint(const std::string& serial,
                                                                              const std::string& adbState) {
    // Tests the start of the text only, since adb may add an explanation after the word, as it
    // does for "no permissions". An empty state matches none of the words.
    auto is = [&](const char* word) { return adbState.rfind(word, 0) == 0; };
    if (is("unauthorized"))
        return {L("未授权：请在手机上允许USB调试"),
                serial + "：" +
                    L("手机尚未允许这台电脑调试。请解锁手机，在“允许USB调试吗？”中点“允许”"
                      "（可勾选“一律允许使用这台计算机进行调试”）；没有看到提示时请拔下USB线再插上。")};
    if (is("no permissions"))
        return {L("无权限：请检查udev规则后重新插拔"),
                serial + "：" +
                    L("没有访问这部手机的权限。请用 scripts/install-deps 安装 Android 的 udev 规则，"
                      "把当前用户加入 plugdev 组并重新登录，然后拔下USB线再插上。")};
    if (is("offline"))
        return {L("离线：请重新插拔USB线"),
                serial + "：" +
                    L("手机处于离线状态。请拔下USB线再插上；仍然离线时，在手机上关闭再打开USB调试。")};
    // A state without a text of its own is shown as adb gave it: "recovery" becomes
    // "未就绪（recovery）", and an empty one shows "?".
    const std::string state = adbState.empty() ? std::string("?") : adbState;
    return {L("未就绪") + "（" + state + "）",
            serial + "：" + L("adb 报告的状态为") + " " + state + L("。手机就绪后这一行会自动变为可用。")};
}

// The button names what the next click will do, while the notification carries what this click
// did: true for hide. It is posted last, so an observer finds the button and isHide_ already
// switched.
void ZVListenerViewController::packUp() {
    bool hide;
    if (isHide_) {
        packUpBtn_->setImage(Image::named("btn_hide"));
        packUpBtn_->setTitle(L("收起"));
        isHide_ = false;
        hide = false;
    } else {
        packUpBtn_->setImage(Image::named("btn_show"));
        packUpBtn_->setTitle(L("展开"));
        isHide_ = true;
        hide = true;
    }
    NotificationCenter::defaultCenter().post(kPackUpNotification, NotifValue{hide});
}

}  // namespace zv
