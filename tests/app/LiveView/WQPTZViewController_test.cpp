// The PTZ and layout panel: what each button posts, the remembered quick
// layouts in the user defaults, and the PTZ press/release pair.
#include "LiveView/WQButton.h"
#include "LiveView/WQPTZViewController.h"
#include "LiveTestEnv.h"

#include "ConfigParamTool.h"
#include "NotificationCenter.h"
#include "Notifications.h"

#include <QComboBox>
#include <QLabel>
#include <QMouseEvent>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// One notification as the SetUp observer records it; the tag stays 0 when the notification's
// object is not an int, and info copies whatever userInfo holds.
struct Posted {
    std::string name;
    int tag = 0;               // object of the layout and capture notifications
    std::optional<DeviceParams> info;
};

// Each test starts with the six layout and PTZ keys removed, so the panel it builds sees a first
// start. The observer collects every notification the panel posts into posted, and the tests
// compare that list after each click.
class PTZPanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        livetest::App();
        ConfigParamTool::setAppName("KeloPro");
        // Removing the keys makes Default return -999 until the panel writes its own values.
        for (const char *key : {WQDefaults::kDefaultSreem1, WQDefaults::kDefaultSreem2, WQDefaults::kDefaultSreem3,
                                WQDefaults::kDefaultSreemLayout, WQDefaults::PTZData, WQDefaults::PTZSpeed}) {
            ConfigParamTool::removeKey(key);
        }
        auto &nc = WQNotificationCenter::defaultCenter();
        nc.addObserver("", this, [this](const WQNotification &n) {
            Posted p;
            p.name = n.name;
            // The pointer form of any_cast yields null instead of throwing when the object is not
            // an int, so notifications without a tag keep 0.
            if (const int *t = std::any_cast<int>(&n.object)) p.tag = *t;
            p.info = n.userInfo;
            posted.push_back(p);
        });
    }
    void TearDown() override
    {
        // Removing the observer stops later posts from being pushed into this fixture's vector
        // after it is destroyed.
        WQNotificationCenter::defaultCenter().removeObserver(this);
    }

    std::unique_ptr<WQPTZViewController> MakePanel()
    {
        auto panel = std::make_unique<WQPTZViewController>();
        panel->resize(280, 700);
        panel->show();
        return panel;
    }

    // EXPECT rather than ASSERT: a missing child is reported by its object name and null is
    // returned, so the caller fails at its first use.
    template <class T>
    static T *Child(QWidget *panel, const char *name)
    {
        T *w = panel->findChild<T *>(name);
        EXPECT_NE(nullptr, w) << name;
        return w;
    }

    // -999 marks a key that is not stored. The tests compare against it to tell "not written yet"
    // from a real value.
    static int Default(const char *key) { return int(ConfigParamTool::integerForKey(key).value_or(-999)); }

    std::vector<Posted> posted;
};

// Sent with sendEvent, so the panel's handlers have run and posted before this returns. On a
// release no button is still held, so the held-buttons state is NoButton, while LeftButton stays
// the button that changed.
void Mouse(QWidget *w, QEvent::Type type, QPoint at)
{
    QMouseEvent e(type, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void Click(QWidget *w)
{
    // The centre of the button is used, so both press and release land inside it.
    const QPoint c = w->rect().center();
    Mouse(w, QEvent::MouseButtonPress, c);
    Mouse(w, QEvent::MouseButtonRelease, c);
}

TEST_F(PTZPanelTest, FirstStartWritesTheLayoutDefaults)
{
    auto panel = MakePanel();
    // On a first start the quick-layout memory is {4, 6, 8}, and the current layout is its first
    // entry, 4.
    EXPECT_EQ((std::array<int, 3>{4, 6, 8}), panel->defaultSreem);
    EXPECT_EQ(4, Default(WQDefaults::kDefaultSreem1));
    EXPECT_EQ(6, Default(WQDefaults::kDefaultSreem2));
    EXPECT_EQ(8, Default(WQDefaults::kDefaultSreem3));
    EXPECT_EQ(4, Default(WQDefaults::kDefaultSreemLayout));
    EXPECT_TRUE(Child<WQButton>(panel.get(), "_sreem1Button")->isChecked());
    EXPECT_FALSE(Child<WQButton>(panel.get(), "_sreem2Button")->isChecked());
    EXPECT_FALSE(Child<WQButton>(panel.get(), "_sreem3Button")->isChecked());
    // Tags of _smallSreem1Button to _smallSreem6Button, in that order; only the button tagged 4
    // matches the current layout.
    const int fixedTags[6] = {1, 4, 6, 8, 9, 16};
    for (int k = 1; k <= 6; ++k) {
        WQButton *b = Child<WQButton>(panel.get(), ("_smallSreem" + std::to_string(k) + "Button").c_str());
        EXPECT_EQ(fixedTags[k - 1], b->tag());
        EXPECT_EQ(b->tag() == 4, b->isChecked()) << k;
    }
    auto *data = Child<QComboBox>(panel.get(), "_ptzDataPopUpButton");
    auto *speed = Child<QComboBox>(panel.get(), "_ptzSpeedPopUpButton");
    // Each item's text is its index plus one: data index 254 reads "255", and speed index 29 reads
    // "30".
    EXPECT_EQ(255, data->count());
    EXPECT_EQ(30, speed->count());
    EXPECT_EQ("1", data->currentText());
    EXPECT_EQ("1", speed->currentText());
    EXPECT_EQ("255", data->itemText(254));
    EXPECT_EQ("30", speed->itemText(29));
}

// One missing quick layout resets all four layout keys, the current layout too,
// and the buttons show the reset values, also those read before the reset.
TEST_F(PTZPanelTest, AMissingQuickLayoutResetsAllFour)
{
    // Key 2 is left missing, so 9, 16 and the current layout 16 are all replaced by the
    // first-start values.
    ConfigParamTool::setIntegerForKey(WQDefaults::kDefaultSreem1, 9);
    ConfigParamTool::setIntegerForKey(WQDefaults::kDefaultSreem3, 16);
    ConfigParamTool::setIntegerForKey(WQDefaults::kDefaultSreemLayout, 16);
    auto panel = MakePanel();
    EXPECT_EQ((std::array<int, 3>{4, 6, 8}), panel->defaultSreem);
    EXPECT_EQ(4, Default(WQDefaults::kDefaultSreemLayout));
}

TEST_F(PTZPanelTest, LayoutButtonsShiftTheMemoryAndPostTheirLayout)
{
    auto panel = MakePanel();
    auto fixed = [&](int k) { return Child<WQButton>(panel.get(), ("_smallSreem" + std::to_string(k) + "Button").c_str()); };
    struct Step {
        const char *what;
        std::function<void()> press;
        std::array<int, 3> memory;
        int layout;
        int postedTag;
    };
    // Trace from {4,6,8} with layout 4. Fixed 9 is not remembered, so the oldest entry (4) drops
    // and 9 is appended, giving {6,8,9}. Fixed 6 is already there, so only the layout changes.
    // Full screen is remembered as -1 and drops 6; the layout stays 6 and -1 is posted. Fixed 1
    // drops 8, giving {9,-1,1}.
    const std::vector<Step> steps = {
        {"fixed 9", [&] { Click(fixed(5)); }, {6, 8, 9}, 9, 9},
        {"fixed 6 (remembered)", [&] { Click(fixed(3)); }, {6, 8, 9}, 6, 6},
        {"full screen", [&] { Click(Child<WQButton>(panel.get(), "_fullScreenButton")); }, {8, 9, -1}, 6, -1},
        {"full screen again (remembered)", [&] { Click(Child<WQButton>(panel.get(), "_fullScreenButton")); },
         {8, 9, -1}, 6, -1},
        {"quick 2 (layout 9)", [&] { Click(Child<WQButton>(panel.get(), "_sreem2Button")); }, {8, 9, -1}, 9, 9},
        // A quick button that stands for full screen toggles it and keeps the layout.
        {"quick 3 (full screen)", [&] { Click(Child<WQButton>(panel.get(), "_sreem3Button")); }, {8, 9, -1}, 9, -1},
        {"fixed 1", [&] { Click(fixed(1)); }, {9, -1, 1}, 1, 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        posted.clear();
        s.press();
        // The memory in the panel and the three stored keys must agree after every step.
        EXPECT_EQ(s.memory, panel->defaultSreem);
        EXPECT_EQ(s.memory[0], Default(WQDefaults::kDefaultSreem1));
        EXPECT_EQ(s.memory[1], Default(WQDefaults::kDefaultSreem2));
        EXPECT_EQ(s.memory[2], Default(WQDefaults::kDefaultSreem3));
        EXPECT_EQ(s.layout, Default(WQDefaults::kDefaultSreemLayout));
        // Each press posts exactly one layout change, whose tag is the layout or -1 for full
        // screen.
        ASSERT_EQ(1u, posted.size());
        EXPECT_EQ(WQNotificationName::ChanngeScreemMode, posted[0].name);
        EXPECT_EQ(s.postedTag, posted[0].tag);
        // Exactly the buttons of the current layout are on.
        for (int k = 1; k <= 3; ++k) {
            // A quick button is checked only when its remembered value equals the current layout.
            // A -1 slot never matches, because full screen leaves the layout as it was.
            EXPECT_EQ(s.memory[k - 1] == s.layout,
                      Child<WQButton>(panel.get(), ("_sreem" + std::to_string(k) + "Button").c_str())->isChecked());
        }
        // A fixed button is checked only when its tag equals the current layout; with layout 1,
        // only _smallSreem1Button is checked.
        for (int k = 1; k <= 6; ++k) EXPECT_EQ(fixed(k)->tag() == s.layout, fixed(k)->isChecked());
    }
    // The memory is kept in the user defaults: a new panel shows it.
    auto again = MakePanel();
    // The new panel reads {9,-1,1} and layout 1 back from the defaults. Quick 3 holds 1, so it is
    // the one checked, and the label of the -1 slot still shows some text.
    EXPECT_EQ((std::array<int, 3>{9, -1, 1}), again->defaultSreem);
    EXPECT_TRUE(Child<WQButton>(again.get(), "_sreem3Button")->isChecked());
    EXPECT_FALSE(Child<QLabel>(again.get(), "_sreem2Label")->text().isEmpty());
}

TEST_F(PTZPanelTest, CaptureButtonsPost)
{
    auto panel = MakePanel();
    Click(Child<WQButton>(panel.get(), "_captureImageButton"));
    Click(Child<WQButton>(panel.get(), "_captureRecordButton"));
    // One post per click, in click order.
    ASSERT_EQ(2u, posted.size());
    EXPECT_EQ(WQNotificationName::CaptureImage, posted[0].name);
    EXPECT_EQ(WQNotificationName::CaptureRecord, posted[1].name);
}

TEST_F(PTZPanelTest, PTZPressAndReleasePostCommandDataAndSpeed)
{
    auto panel = MakePanel();
    panel->show();
    auto *data = Child<QComboBox>(panel.get(), "_ptzDataPopUpButton");
    auto *speed = Child<QComboBox>(panel.get(), "_ptzSpeedPopUpButton");
    // With data index 4 and speed index 10, the posts below carry data 5 and speed 10.
    data->setCurrentIndex(4);
    speed->setCurrentIndex(10);
    struct Button {
        const char *name;
        int tag;
        bool wired;
    };
    // Each button's tag is the PTZ command it posts on press. wired is false for the one button
    // expected to post nothing at all.
    const Button buttons[] = {
        {"_ptzUpButton", 9, true},    {"_ptzDownButton", 10, true},  {"_ptzLeftButton", 11, true},
        {"_ptzRightButton", 12, true}, {"_zoomoutButton", 5, true},   {"_zoominButton", 6, true},
        {"_focusinButton", 7, true},  {"_focusoutButton", 8, true},  {"_irisinButton", 13, true},
        {"_irisoutButton", 14, false},
    };
    for (const Button &b : buttons) {
        SCOPED_TRACE(b.name);
        WQButton *button = Child<WQButton>(panel.get(), b.name);
        EXPECT_EQ(b.tag, button->tag());
        posted.clear();
        Mouse(button, QEvent::MouseButtonPress, button->rect().center());
        if (!b.wired) {
            Mouse(button, QEvent::MouseButtonRelease, button->rect().center());
            EXPECT_TRUE(posted.empty());
            continue;
        }
        // The press alone posts the start of the movement.
        ASSERT_EQ(1u, posted.size());
        // Released far outside the button: the release still ends the movement.
        Mouse(button, QEvent::MouseButtonRelease, QPoint(-500, -500));
        ASSERT_EQ(2u, posted.size());
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(WQNotificationName::PTZController, posted[i].name);
            ASSERT_TRUE(posted[i].info.has_value());
            // The first post carries the button's command and the second carries 0; both carry the
            // same data and speed.
            EXPECT_EQ(i == 0 ? b.tag : 0, ParamInt(*posted[i].info, kPTZCmd).value_or(-1));
            EXPECT_EQ(5, ParamInt(*posted[i].info, kPTZData).value_or(-1));
            EXPECT_EQ(10, ParamInt(*posted[i].info, kPTZSpeed).value_or(-1));
        }
    }
    // A held button that is hidden still sends its release once.
    WQButton *up = Child<WQButton>(panel.get(), "_ptzUpButton");
    posted.clear();
    Mouse(up, QEvent::MouseButtonPress, up->rect().center());
    // Hidden between press and release: the release sent to the button still posts the stop
    // command.
    panel->hide();
    Mouse(up, QEvent::MouseButtonRelease, up->rect().center());
    ASSERT_EQ(2u, posted.size());
    EXPECT_EQ(0, ParamInt(*posted[1].info, kPTZCmd).value_or(-1));
}

TEST_F(PTZPanelTest, PopUpChoiceIsStoredAMomentLater)
{
    auto panel = MakePanel();
    // A 60 ms delay instead of the panel's default, so the test waits only briefly for the stores.
    panel->setPopUpSaveDelay(60);
    auto *speed = Child<QComboBox>(panel.get(), "_ptzSpeedPopUpButton");
    auto *data = Child<QComboBox>(panel.get(), "_ptzDataPopUpButton");
    speed->setCurrentIndex(3);
    // setCurrentIndex does not emit activated, which Qt emits only for user choices, so the signal
    // is emitted by hand as a user pick would.
    Q_EMIT speed->activated(3);
    speed->setCurrentIndex(7);
    Q_EMIT speed->activated(7);
    data->setCurrentIndex(200);
    Q_EMIT data->activated(200);
    // Not yet stored.
    EXPECT_EQ(-999, Default(WQDefaults::PTZSpeed));
    EXPECT_EQ(-999, Default(WQDefaults::PTZData));
    // Waits up to 3 s for both delayed stores to land.
    ASSERT_TRUE(livetest::WaitFor([] { return Default(WQDefaults::PTZSpeed) != -999 &&
                                              Default(WQDefaults::PTZData) != -999; }, 3000));
    // Another 100 ms lets any later store run as well, so the checks below see the final values.
    livetest::Spin(100);
    // Both stores of the speed read the index shown then: the final choice.
    EXPECT_EQ(7, Default(WQDefaults::PTZSpeed));
    EXPECT_EQ(200, Default(WQDefaults::PTZData));
    // A new panel selects the stored indexes.
    auto again = MakePanel();
    // Stored index 7 is shown as "8", and stored index 200 as "201".
    EXPECT_EQ("8", Child<QComboBox>(again.get(), "_ptzSpeedPopUpButton")->currentText());
    EXPECT_EQ("201", Child<QComboBox>(again.get(), "_ptzDataPopUpButton")->currentText());
}

}  // namespace
