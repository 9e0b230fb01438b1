#pragma once
#include <QColor>
#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace zv {

class Button;
class ImageView;
class TextField;

// Receiver of the two row buttons, given the row's index.
class PhoneListDateDelegate {
  public:
    virtual ~PhoneListDateDelegate() = default;
    virtual void onBtnStopPro(int row) = 0;
    virtual void onBtnControlPro(int row) = 0;
};

// One row of the phone list: device type badge, slot number on its background, device name,
// connection state and type, a start/stop button and a master button.
class ZVPhoneListTableCellView : public View {
    Q_OBJECT
  public:
    static constexpr double kHeight = 60;

    explicit ZVPhoneListTableCellView(double width = 520);

    PhoneListDateDelegate* delegate = nullptr;
    ImageView* deviceTypeCellValue = nullptr;
    ImageView* numberBackGroundImgValue = nullptr;
    TextField* numberCellValue = nullptr;
    TextField* nameCellValue = nullptr;
    // What to do about a phone that is not ready, on a second line under its serial (hidden
    // while empty).
    TextField* hintCellValue = nullptr;
    void setHint(const std::string& hint);
    ImageView* stateImgCellValue = nullptr;
    ImageView* connectionModeValue = nullptr;
    Button* connStopBtn = nullptr;
    Button* mainControlBtn = nullptr;

    // The row index (kept where the platform keeps a view's accessibility index).
    void setAccessibilityIndex(int index) { accessibilityIndex_ = index; }
    int accessibilityIndex() const { return accessibilityIndex_; }

    void connStopBtnAct();
    void mainControlBtnAct();
    // Styles both buttons by their enabled states.
    void styleButtons();
    static void setButtonColor(Button* button, std::optional<QColor> color);

    void drawRect(QPainter& painter, const Rect& dirty) override;
    void setFrame(const Rect& frame) override;

  private:
    void layoutRow(double width);
    int accessibilityIndex_ = 0;
};

}  // namespace zv
