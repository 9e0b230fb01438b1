// The tool bar beside a phone: its buttons, what each sends to the window's controller, the greyed
// and active looks by device type, the zoom limits, full screen and the reset.
#include <gtest/gtest.h>

#include "phone_window/ZorvelToolMenuView.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/TextField.h"
#include "tests/app/ViewTestSupport.h"

using zv::Rect;
using zv::ZorvelToolMenuView;

namespace {

// Writes down every operation the strip sends, with its flag.
struct RecordingDelegate : zv::ToolMenuDelegate {
    // Kept in the order of arrival, because the reset test checks the sequence as well as the
    // number of calls.
    std::vector<std::string> calls;
    void toolPowerAct() override { calls.push_back("power"); }
    void toolRotateActMouseFollow(bool f) override { calls.push_back(f ? "rotate YES" : "rotate NO"); }
    void toolEnlargeActMouseFollow(bool f) override { calls.push_back(f ? "enlarge YES" : "enlarge NO"); }
    void toolNarrowActMouseFollow(bool f) override { calls.push_back(f ? "narrow YES" : "narrow NO"); }
    void toolScreenShotAct() override { calls.push_back("screenshot"); }
    // The text tells whether the button came along as sender; a null sender would be written down
    // as plain "record".
    void toolRecordAct(zv::Button* sender) override { calls.push_back(sender ? "record button" : "record"); }
    void toolFileAct() override { calls.push_back("file"); }
    void toolAboutAct() override { calls.push_back("about"); }
    // Hands over the list and leaves an empty one, so each check sees only what was sent since the
    // previous take.
    std::vector<std::string> take() { return std::exchange(calls, {}); }
};

class ToolBar : public ::testing::Test {
  protected:
    void SetUp() override {
        // As the window controller makes it: 60 x 525, greyed right away.
        bar_ = std::make_unique<ZorvelToolMenuView>(Rect(330, 105, 60, 525), 0);
        bar_->delegate = &delegate_;
        bar_->ToolButtonEnabled(false, 0);
    }
    // The buttons that ToolButtonEnabled switches on and off; recordBtn among them also depends on
    // the device type.
    std::vector<zv::Button*> working() const {
        return {bar_->powerBtn,      bar_->rotateBtn, bar_->enlargeBtn, bar_->narrowBtn,
                bar_->screenShotBtn, bar_->recordBtn, bar_->fileBtn,    bar_->aboutBtn};
    }
    // These stay disabled whatever ToolButtonEnabled is told, and a click on them sends nothing.
    std::vector<zv::Button*> inert() const {
        return {bar_->androidBtn,   bar_->recordScriptBtn, bar_->scriptListBtn,
                bar_->trasnFileBtn, bar_->addressListBtn,  bar_->settingBtn};
    }
    // Members are destroyed in reverse order, so the bar goes first, while the delegate it points
    // to and the images still exist. Keep bar_ last.
    zvtest::ScopedImages images_;
    RecordingDelegate delegate_;
    std::unique_ptr<ZorvelToolMenuView> bar_;
};

TEST_F(ToolBar, FourteenButtonsTopToBottomAllGreyAtCreation) {
    struct Row {
        // A pointer to member lets the table name a button without a bar; it is joined with the
        // fixture's bar inside the loop.
        zv::Button* ZorvelToolMenuView::*field;
        double x, fromTop, width;
        const char* tooltip;
        const char* grey;
    };
    const Row rows[] = {
        {&ZorvelToolMenuView::powerBtn, 18, 45, 30, "电源", "ToolMenu_power_gray"},
        {&ZorvelToolMenuView::rotateBtn, 18, 80, 35, "旋转", "ToolMenu_revolve_gray"},
        {&ZorvelToolMenuView::enlargeBtn, 18, 115, 35, "放大", "ToolMenu_zoomin_gray"},
        {&ZorvelToolMenuView::narrowBtn, 18, 150, 35, "缩小", "ToolMenu_zoomout_gray"},
        {&ZorvelToolMenuView::screenShotBtn, 18, 185, 35, "截图", "ToolMenu_screenshot_gray"},
        {&ZorvelToolMenuView::recordBtn, 18, 220, 35, "录像", "ToolMenu_record_gray"},
        {&ZorvelToolMenuView::fileBtn, 18, 255, 25, "截图文件", "ToolMenu_file_gray"},
        {&ZorvelToolMenuView::androidBtn, 18, 290, 25, "", "ToolMenu_install_apk_gray"},
        {&ZorvelToolMenuView::recordScriptBtn, 18, 325, 25, "", "ToolMenu_recordScript_gray"},
        {&ZorvelToolMenuView::scriptListBtn, 18, 360, 25, "", "ToolMenu_scriptList_gray"},
        {&ZorvelToolMenuView::trasnFileBtn, 18, 395, 25, "", "ToolMenu_trasnFile_gray"},
        {&ZorvelToolMenuView::addressListBtn, 18, 430, 25, "", "ToolMenu_address_list_gray"},
        {&ZorvelToolMenuView::settingBtn, 18, 465, 25, "设置", "ToolMenu_setting_gray"},
        {&ZorvelToolMenuView::aboutBtn, 18, 500, 30, "关于", "ToolMenu_about_gray"},
    };
    for (const Row& r : rows) {
        zv::Button* b = (*bar_).*(r.field);
        SCOPED_TRACE(r.grey);
        // fromTop is the distance from the strip's top to the button's bottom edge. For powerBtn y
        // is 525 - 45 = 480, and with a height of 25 its upper edge lies 20 below the top.
        EXPECT_EQ(b->frame(), Rect(r.x, 525 - r.fromTop, r.width, 25));
        EXPECT_FALSE(b->isEnabled());
        EXPECT_EQ(b->image().name(), r.grey);
        EXPECT_EQ(b->toolTipText(), r.tooltip);
    }
    EXPECT_EQ(bar_->imageBG->frame(), Rect(0, 0, 60, 525));
    // A new bar starts in the middle of the zoom range, which runs from 0 to 8.
    EXPECT_EQ(bar_->changeSizeTime(), 4);
    EXPECT_EQ(bar_->rotateTime(), 0);
    EXPECT_TRUE(bar_->recordTimeField->isHidden());
}

TEST_F(ToolBar, EnablingByDeviceTypeAndTheScreenshotButtonsColumn) {
    struct Case {
        int32_t type;
        bool recordActive;
    };
    // Type 0 gets a working record button; with type 1 it stays grey while the other working
    // buttons come on.
    for (Case c : {Case{0, true}, Case{1, false}}) {
        SCOPED_TRACE(c.type);
        bar_->ToolButtonEnabled(true, c.type);
        for (zv::Button* b : working()) {
            // Checked separately below, since its state depends on the type.
            if (b == bar_->recordBtn) continue;
            EXPECT_TRUE(b->isEnabled()) << b->image().name();
            EXPECT_EQ(b->image().name().find("_gray"), std::string::npos) << b->image().name();
        }
        EXPECT_EQ(bar_->recordBtn->isEnabled(), c.recordActive);
        EXPECT_EQ(bar_->recordBtn->image().name(),
                  c.recordActive ? "ToolMenu_record" : "ToolMenu_record_gray");
        for (zv::Button* b : inert()) EXPECT_FALSE(b->isEnabled());
        // Enabled, the button sits at x = 15, greyed at x = 18. Its y is 525 - 185 = 340 both
        // times.
        EXPECT_EQ(bar_->screenShotBtn->frame(), Rect(15, 340, 35, 25));
        bar_->ToolButtonEnabled(false, c.type);
        for (zv::Button* b : working()) EXPECT_FALSE(b->isEnabled()) << b->image().name();
        EXPECT_EQ(bar_->screenShotBtn->frame(), Rect(18, 340, 35, 25));
    }

    // The window gives the strip other heights as it zooms; the buttons keep their distance from
    // its bottom, and greying or enabling moves the screenshot button only sideways, in its row.
    for (double h : {535.0, 477.0 + 10, 525.0}) {
        bar_->setFrame(Rect(330, -10, 60, h));
        for (bool on : {true, false}) {
            bar_->ToolButtonEnabled(on, 0);
            // Only distances between buttons are compared, so the check holds for any strip
            // height. At 525 the rows are 445 for rotate, 340 for screenshot and 305 for record,
            // hence 105 and 35.
            EXPECT_EQ(bar_->screenShotBtn->frame().y(), bar_->rotateBtn->frame().y() - 105) << h;
            EXPECT_EQ(bar_->screenShotBtn->frame().y(), bar_->recordBtn->frame().y() + 35) << h;
            EXPECT_EQ(bar_->imageBG->frame(), Rect(0, 0, 60, h));
        }
    }
}

TEST_F(ToolBar, EveryWorkingButtonSendsItsOperation) {
    // The bar is grey after SetUp, and a greyed button would not pass its click on.
    bar_->ToolButtonEnabled(true, 0);
    struct Case {
        zv::Button* ZorvelToolMenuView::*field;
        const char* sends;
    };
    for (Case c :
         {Case{&ZorvelToolMenuView::powerBtn, "power"}, Case{&ZorvelToolMenuView::rotateBtn, "rotate YES"},
          Case{&ZorvelToolMenuView::enlargeBtn, "enlarge YES"},
          Case{&ZorvelToolMenuView::narrowBtn, "narrow YES"},
          Case{&ZorvelToolMenuView::screenShotBtn, "screenshot"},
          Case{&ZorvelToolMenuView::recordBtn, "record button"}, Case{&ZorvelToolMenuView::fileBtn, "file"},
          Case{&ZorvelToolMenuView::aboutBtn, "about"}}) {
        ((*bar_).*(c.field))->performClick();
        // Comparing the whole list also catches a click that sends twice or reaches a second
        // operation. Clicks carry the flag YES, in contrast to the NO of the steps made by the
        // reset.
        EXPECT_EQ(delegate_.take(), std::vector<std::string>({c.sends}));
    }
    // The inert buttons are clicked while the bar is enabled, the working ones only after it is
    // greyed, so the two reasons for silence are tested apart.
    for (zv::Button* b : inert()) b->performClick();
    bar_->ToolButtonEnabled(false, 0);
    for (zv::Button* b : working()) b->performClick();
    EXPECT_TRUE(delegate_.take().empty()) << "greyed and inert buttons send nothing";
}

TEST_F(ToolBar, ZoomButtonsStopAtTheirLimits) {
    bar_->ToolButtonEnabled(true, 0);
    // Narrowing raises the level: four clicks go from 4 to 8, the fourth greys the button and the
    // fifth has no effect.
    for (int i = 0; i < 5; ++i) bar_->narrowBtn->performClick();
    EXPECT_EQ(delegate_.take(), std::vector<std::string>(4, "narrow YES"));
    EXPECT_EQ(bar_->changeSizeTime(), 8);
    EXPECT_FALSE(bar_->narrowBtn->isEnabled());
    EXPECT_EQ(bar_->narrowBtn->image().name(), "ToolMenu_zoomout_gray");
    EXPECT_TRUE(bar_->enlargeBtn->isEnabled());

    // The controller's own steps at the limit send nothing either.
    bar_->narrowActMouseFollow(false);
    EXPECT_TRUE(delegate_.take().empty());

    // From 8 down to 0 takes exactly eight steps, each sent; the last one greys the enlarge
    // button.
    for (int i = 0; i < 8; ++i) bar_->enlargeBtn->performClick();
    EXPECT_EQ(delegate_.take(), std::vector<std::string>(8, "enlarge YES"));
    EXPECT_EQ(bar_->changeSizeTime(), 0);
    EXPECT_FALSE(bar_->enlargeBtn->isEnabled());
    EXPECT_EQ(bar_->enlargeBtn->image().name(), "ToolMenu_zoomin_gray");
    EXPECT_TRUE(bar_->narrowBtn->isEnabled());
    EXPECT_EQ(bar_->narrowBtn->image().name(), "ToolMenu_zoomout");

    // Enabling does not look at the level: both zoom buttons come back active.
    bar_->ToolButtonEnabled(false, 0);
    bar_->ToolButtonEnabled(true, 0);
    EXPECT_TRUE(bar_->enlargeBtn->isEnabled());
    // The level is still 0, so this click on an active button sends nothing and greys the button
    // again.
    bar_->enlargeBtn->performClick();
    EXPECT_TRUE(delegate_.take().empty());
    EXPECT_FALSE(bar_->enlargeBtn->isEnabled());

    // The turn count wraps after four: 1, 2, 3, then 0. All four turns are sent.
    for (int i = 0; i < 4; ++i) bar_->rotateBtn->performClick();
    EXPECT_EQ(bar_->rotateTime(), 0);
    EXPECT_EQ(delegate_.take(), std::vector<std::string>(4, "rotate YES"));
}

TEST_F(ToolBar, FullScreenKeepsTheLevelAsideAndRestoresIt) {
    struct Case {
        int level;
        bool enlargeOn, narrowOn;
    };
    bar_->ToolButtonEnabled(true, 0);
    // The cases share one bar, so each starts from the level the previous one restored. The loops
    // below walk from there: 4 to 6, 6 to 8, 8 to 0, 0 to 4.
    for (Case c : {Case{6, true, true}, Case{8, true, false}, Case{0, false, true}, Case{4, true, true}}) {
        SCOPED_TRACE(c.level);
        while (bar_->changeSizeTime() < c.level) bar_->narrowActMouseFollow(false);
        while (bar_->changeSizeTime() > c.level) bar_->enlargeActMouseFollow(false);
        bar_->toolFullScreenState(true);
        // Full screen counts as the largest size, so the level reads 0 and enlarging is off, as at
        // the ordinary limit.
        EXPECT_EQ(bar_->changeSizeTime(), 0);
        EXPECT_FALSE(bar_->enlargeBtn->isEnabled());
        EXPECT_EQ(bar_->enlargeBtn->image().name(), "ToolMenu_zoomin_gray");
        EXPECT_TRUE(bar_->narrowBtn->isEnabled());
        // Steps inside full screen count from 0 and never reach the saved level.
        bar_->narrowActMouseFollow(false);
        bar_->narrowActMouseFollow(false);
        EXPECT_EQ(bar_->changeSizeTime(), 2);
        bar_->toolFullScreenState(false);
        // The level comes back as it was before full screen, with the two steps made meanwhile
        // dropped: 6 returns as 6, neither 2 nor 8.
        EXPECT_EQ(bar_->changeSizeTime(), c.level);
        // The buttons are set again from the restored level: 8 greys narrowing, 0 greys enlarging,
        // and anything between leaves both active.
        EXPECT_EQ(bar_->enlargeBtn->isEnabled(), c.enlargeOn);
        EXPECT_EQ(bar_->narrowBtn->isEnabled(), c.narrowOn);
        EXPECT_EQ(bar_->narrowBtn->image().name(), c.narrowOn ? "ToolMenu_zoomout" : "ToolMenu_zoomout_gray");
        EXPECT_EQ(bar_->enlargeBtn->image().name(), c.enlargeOn ? "ToolMenu_zoomin" : "ToolMenu_zoomin_gray");
        // The calls are not checked here; they are thrown away so that they don't pile up over the
        // cases.
        delegate_.take();
    }
}

TEST_F(ToolBar, ResetReturnsToLevelFourAndUpright) {
    struct Case {
        int level, turns;
        std::vector<std::string> sends;
    };
    // Zoom steps come before turns, all with the flag NO. Level 8 needs 8 - 4 = 4 enlargements and
    // level 2 two narrowings. Turning goes one way only, so one turn is undone by three more, and
    // three turns by one.
    const Case cases[] = {
        {4, 0, {}},
        {8,
         1,
         {"enlarge NO", "enlarge NO", "enlarge NO", "enlarge NO", "rotate NO", "rotate NO", "rotate NO"}},
        {2, 3, {"narrow NO", "narrow NO", "rotate NO"}},
        {4, 2, {"rotate NO", "rotate NO"}},
    };
    for (const Case& c : cases) {
        // Level and turns become one number for the failure message: level 8 with one turn reads
        // 81.
        SCOPED_TRACE(c.level * 10 + c.turns);
        // A new bar for each case starts at level 4 with no turns, so the loops below lead to the
        // exact state wanted.
        bar_ = std::make_unique<ZorvelToolMenuView>(Rect(0, 0, 60, 525), 0);
        while (bar_->changeSizeTime() < c.level) bar_->narrowActMouseFollow(false);
        while (bar_->changeSizeTime() > c.level) bar_->enlargeActMouseFollow(false);
        for (int i = 0; i < c.turns; ++i) bar_->rotateActMouseFollow(false);
        // Connected only after the preparing steps, so the recorded list holds nothing but what
        // the reset sends.
        bar_->delegate = &delegate_;
        bar_->initialInterface();
        EXPECT_EQ(delegate_.take(), c.sends);
        EXPECT_EQ(bar_->changeSizeTime(), 4);
        EXPECT_EQ(bar_->rotateTime(), 0);
    }
}

// The dark pixels of the clock text in an image, and their bounding rows.
struct Ink {
    // The start values are out of range on purpose: the first dark pixel replaces both. With no
    // dark pixel the count stays 0 and bottom lies above top.
    int count = 0, top = INT32_MAX, bottom = -1;
};
Ink inkOf(const QImage& img) {
    Ink ink;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            QColor c = img.pixelColor(x, y);
            // Takes nearly opaque, nearly black pixels only, which leaves out the faint rims of
            // smoothed letters and the coloured parts of the button picture.
            if (c.alpha() > 200 && c.red() < 80 && c.green() < 80 && c.blue() < 80) {
                ++ink.count;
                ink.top = std::min(ink.top, y);
                ink.bottom = std::max(ink.bottom, y);
            }
        }
    return ink;
}

TEST_F(ToolBar, TheRecordingClockIsReadableInsideItsPill) {
    bar_->ToolButtonEnabled(true, 0);
    // Starting to record swaps the button's picture and shows the clock field on top of it, while
    // the button stays enabled.
    bar_->toolRecordStateChange(true);
    EXPECT_EQ(bar_->recordBtn->image().name(), "RightMenu_clearColor");
    EXPECT_TRUE(bar_->recordBtn->isEnabled());
    bar_->recordTimeField->setText("10:48");
    QImage inButton = zvtest::renderView(bar_->recordBtn);
    zvtest::saveScreenshot(bar_->recordBtn, "toolbar-record-clock");

    // The same text drawn in a field with room all around is the whole of it.
    zv::TextField alone(Rect(0, 0, 80, 60));
    alone.setAlignment(zv::TextAlignment::Center);
    alone.setBold(true);
    alone.setFontSize(10);
    alone.setTextColor(Qt::black);
    alone.setDrawsBackground(false);
    alone.setBordered(false);
    alone.setText("10:48");
    Ink whole = inkOf(zvtest::renderView(&alone));
    Ink shown = inkOf(inButton);
    // Without this guard an empty reference would let the next comparison pass with no text drawn
    // at all.
    ASSERT_GT(whole.count, 20);
    // A tenth may be missing, since smoothing can differ with the position of the letters. With 50
    // dark pixels in the reference, 45 are enough.
    EXPECT_GE(shown.count, whole.count * 9 / 10) << "the clock is cut off";
    // Equal height in rows means neither the top nor the bottom of the digits is clipped.
    EXPECT_EQ(shown.bottom - shown.top, whole.bottom - whole.top);
    // At least one row without ink must remain above and below the text, so it does not touch the
    // button's edges.
    EXPECT_GT(shown.top, 0);
    EXPECT_LT(shown.bottom, inButton.height() - 1);

    // Greyed while recording: the clock stays over the grey record picture.
    bar_->ToolButtonEnabled(false, 0);
    // Greying changes the picture under the clock but leaves the clock visible; only the end of
    // recording hides it.
    EXPECT_FALSE(bar_->recordTimeField->isHidden());
    EXPECT_EQ(bar_->recordBtn->image().name(), "ToolMenu_record_gray");
    bar_->toolRecordStateChange(false);
    EXPECT_TRUE(bar_->recordTimeField->isHidden());
    // The end of recording sets the ordinary record picture itself, even straight after the
    // greying above.
    EXPECT_EQ(bar_->recordBtn->image().name(), "ToolMenu_record");
}

}  // namespace
