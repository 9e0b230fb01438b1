// The not-connected overlay: its four looks, the download progress and its layout.
#include <gtest/gtest.h>

#include <memory>

#include "OverlayLook.h"
#include "ViewTestSupport.h"
#include "phone_window/ZVUnConnectView.h"
#include "phone_window/ZorvelMainView.h"

using namespace zv;
using zvtest::kConnecting;
using zvtest::kNotConnected;
using zvtest::Look;
using zvtest::lookOf;

namespace {
// Takes the overlay through its numbered states and compares the whole look after each change,
// using the shared lookOf and the two named looks. The delegate merely counts reconnect requests,
// which state 1, a finished download and the button each cause. Most tests use an overlay on its
// own; the last one places it in a phone view and examines rendered pixels.
struct Delegate : ZVUnConnectViewDelegate {
    int reconnects = 0;
    void reconnectZVUn() override { ++reconnects; }
};

class OverlayTest : public ::testing::Test {
  protected:
    zvtest::ScopedImages images;
    std::unique_ptr<ZVUnConnectView> overlay = std::make_unique<ZVUnConnectView>(Rect(0, 45, 328, 574));
    Delegate delegate;
    void SetUp() override { overlay->delegate = &delegate; }
};
}  // namespace

TEST_F(OverlayTest, NewOverlayShowsTheConnectingLook) {
    EXPECT_EQ(lookOf(*overlay), kConnecting);
    EXPECT_EQ(overlay->textViewTitle->text(), "未连接");
    // Plain system fonts: the title at 16, the centred status line at 14.
    EXPECT_EQ(overlay->textViewTitle->fontSize(), 16);
    EXPECT_FALSE(overlay->textViewTitle->isBold());
    EXPECT_EQ(overlay->textViewLoading->fontSize(), 14);
    EXPECT_FALSE(overlay->textViewLoading->isBold());
    EXPECT_EQ(overlay->textViewLoading->alignment(), TextAlignment::Center);
    EXPECT_EQ(overlay->buttonConnect->title(), "重新连接");
    // Centred: 328 / 2 - 70 = 94 leaves the same space on both sides of the 140 wide button.
    EXPECT_EQ(overlay->buttonConnect->frame(), Rect(328 / 2 - 70, 50, 140, 45));
    EXPECT_EQ(overlay->buttonConnect->titleColor(), QColor(Qt::white));
    EXPECT_EQ(overlay->textViewConnect->text(),
              "-您的手机未连接到电脑\r\n-数据线有可能老化、破坏或不具有传输功能\r\n"
              "-部分手机连接电脑后，需要切换成MTP存储设备\r\n-您的手机可能没有将USB调试模式打开\r\n"
              "-您的手机后台可能有大量程序运行，导致连接超时");
    EXPECT_EQ(delegate.reconnects, 0);
}

// One overlay goes through all the steps, so each look depends on the one before: a state sets
// just its own parts and the rest stays. State 5 after 4, for example, changes a single flag and
// keeps the text. The reconnect count adds up as well, rising at the two visits to state 1 and at
// no other step.
TEST_F(OverlayTest, StatesChangeOnlyWhatTheyList) {
    struct Step {
        unsigned long state;
        Look look;
        int reconnects;
    } steps[] = {
        {2, kNotConnected, 0},
        {3, {true, true, false, true, true, "CONNECT_ERROR_1", "正在下载插件..."}, 0},
        {1, kConnecting, 1},
        {0, kNotConnected, 1},
        {4, {true, true, true, true, false, "CONNECT_ERROR_1", "正在关机..."}, 1},
        {5, {true, true, false, true, false, "CONNECT_ERROR_1", "正在关机..."}, 1},
        {1, kConnecting, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.state);
        overlay->changeState(s.state);
        EXPECT_EQ(lookOf(*overlay), s.look);
        EXPECT_EQ(delegate.reconnects, s.reconnects);
    }
}

TEST_F(OverlayTest, DownloadProgressShowsTheBarUntilDone) {
    overlay->changeState(2);
    // Progress comes in as a fraction and the bar counts to 100, so 0.5 shows as 50.
    overlay->setProgressValue(0.5);
    EXPECT_DOUBLE_EQ(overlay->progress->doubleValue(), 50);
    EXPECT_TRUE(lookOf(*overlay).bar);
    EXPECT_EQ(overlay->textViewLoading->text(), "正在下载插件...");
    // Just short of the end must not be rounded up to done: the bar stays and no reconnect is
    // asked for.
    overlay->setProgressValue(0.999);
    EXPECT_TRUE(lookOf(*overlay).bar);
    EXPECT_EQ(delegate.reconnects, 0);
    // Reaching 1.0 acts like state 1: the connecting look returns and exactly one reconnect goes
    // out.
    overlay->setProgressValue(1.0);
    EXPECT_DOUBLE_EQ(overlay->progress->doubleValue(), 100);
    EXPECT_EQ(lookOf(*overlay), kConnecting);
    EXPECT_EQ(delegate.reconnects, 1);
}

TEST_F(OverlayTest, ReconnectButtonSwitchesToConnectingOnce) {
    overlay->changeState(2);
    overlay->buttonConnect->performClick();
    EXPECT_EQ(lookOf(*overlay), kConnecting);
    EXPECT_EQ(delegate.reconnects, 1);
}

TEST_F(OverlayTest, RelayoutFollowsTheNewSize) {
    overlay->setFrame(Rect(42, 0, 400, 300));
    // The parts are laid out again by this call, from the size set just before. At 400 wide the
    // button is 100 x 35 and starts at (400 - 100) / 2 = 150, while the texts keep 20 free on each
    // side, giving 360.
    overlay->resizeSubviewFrame();
    EXPECT_EQ(overlay->buttonConnect->frame(), Rect(150, 50, 100, 35));
    EXPECT_EQ(overlay->textViewConnect->frame(), Rect(20, 150, 360, 50));
    EXPECT_EQ(overlay->textViewTitle->frame(), Rect(20, 200, 360, 50));
    EXPECT_EQ(overlay->imageConnect->frame(), Rect(0, 0, 400, 300));
    EXPECT_EQ(overlay->textViewLoading->frame(), Rect(20, 150, 360, 50));
    EXPECT_EQ(overlay->progress->frame(), Rect(20, 150, 328 - 40, 20));  // unchanged
}

TEST(OverlayLooks, ErrorAndDownloadLooksOnThePhone) {
    zvtest::ScopedImages images;
    ZorvelMainView phone(Rect(0, 0, 328, 660));
    phone.setPhoneStyle(0);
    phone.rotateFrameNum(0);
    phone.unconnectView->changeState(2);
    const QImage img = zvtest::renderView(&phone);
    // The error look draws its title in light text on the dark screen, near the top.
    bool lightText = false;
    // The title's frame is relative to the overlay, which begins 45 above the bottom of the phone;
    // the scan below adds that 45 to get positions in the rendered picture.
    const Rect title = phone.unconnectView->textViewTitle->frame();
    // Looks through part of the title's box and stops at the first bright pixel, as the exact
    // shape of the letters depends on the font.
    for (int x = 20; x < 120 && !lightText; ++x)
        for (int y = int(title.y() + 45 + 10); y < int(title.maxY() + 45) && !lightText; ++y)
            lightText = zvtest::pixelAt(img, x, y).lightness() > 180;
    EXPECT_TRUE(lightText);
    zvtest::saveScreenshot(&phone, "overlay_not_connected");
    // From here on the looks are just saved as pictures for viewing; nothing more is checked.
    phone.unconnectView->setProgressValue(0.4);
    zvtest::saveScreenshot(&phone, "overlay_downloading");
    phone.unconnectView->changeState(4);
    zvtest::saveScreenshot(&phone, "overlay_shutting_down");
}
