/*
 * Builds a read-only window from a list of name and value pairs. entries() collects the settings
 * and folder paths, and the constructor lays them out from top to bottom, treating a pair with an
 * empty value as a heading. The window is created here and destroyed with the controller.
 */
#include "app/PreferencesWindowController.h"

#include "core/FileUtils.h"
#include "core/LogManager.h"
#include "platform/Bundle.h"
#include "platform/Localize.h"
#include "platform/StandardPaths.h"
#include "platform/ui/TextField.h"
#include "platform/ui/Window.h"

namespace zv {

namespace {
constexpr double kWidth = 620;
constexpr double kRowHeight = 24;
constexpr double kNameWidth = 170;

std::string settingValue(const char* key) {
    std::string v = Bundle::mainBundle().objectForInfoDictionaryKey(key);
    // An unset setting gets a visible text, because an empty value would turn its row into a
    // heading.
    return v.empty() ? L("未设置") : v;
}
}  // namespace

std::vector<std::pair<std::string, std::string>> PreferencesWindowController::entries() {
    std::string pictures = StandardPaths::picturesFolder();
    return {
        {L("部署设置"), ""},
        {L("报告与更新服务器"), settingValue(settings::kReportHost)},
        {L("磁盘映像服务器"), settingValue(settings::kDiskImageHost)},
        {L("产品网页"), settingValue(settings::kProductWebPage)},
        {L("写入的文件夹"), ""},
        {L("手机日志"), LogManager::logFolder()},
        {L("截图与录像"), pictures.empty() ? L("没有图片文件夹") : FileUtils::appFolderPath(pictures)},
        {L("开发者磁盘映像"), FileUtils::appFolderPath(StandardPaths::cachesFolder())},
    };
}

PreferencesWindowController::PreferencesWindowController() {
    const auto rows = entries();
    // Eight rows give 20 + 8 * 24 + 20 = 232. The first row then sits at y = 188 and the last at
    // 188 - 7 * 24 = 20, which leaves the same margin at both ends.
    const double height = 20 + kRowHeight * static_cast<double>(rows.size()) + 20;
    window_ = new Window(Rect(0, 0, kWidth, height));
    window_->setTitle(L("偏好设置"));
    window_->setClosesWithKeys(true);
    View* content = window_->contentView();
    double y = height - 20 - kRowHeight;
    for (const auto& [name, value] : rows) {
        const bool heading = value.empty();
        auto* label = new TextField(Rect(20, y, heading ? kWidth - 40 : kNameWidth, kRowHeight - 4));
        label->setText(name);
        label->setBold(heading);
        content->addSubview(label);
        if (!heading) {
            // The value column starts at 190 and is 620 - 40 - 170 = 410 wide, so it ends 20 short
            // of the right edge.
            auto* field = new TextField(Rect(20 + kNameWidth, y, kWidth - 40 - kNameWidth, kRowHeight - 4));
            field->setText(value);
            field->setSelectable(true);
            // A value wider than its column keeps both ends and loses its middle; the whole value
            // is its tooltip.
            field->setTruncatesMiddle(true);
            field->setToolTip(value);
            content->addSubview(field);
            values_.push_back(field);
        }
        y -= kRowHeight;
    }
}

PreferencesWindowController::~PreferencesWindowController() {
    if (!window_) return;
    window_->orderOut();
    // Hidden at once but deleted later from the event loop, so an event of this window that is
    // still being handled does not lose its object.
    window_->deleteLater();
}

}  // namespace zv
