// The configuration page: the lock's transitions (what is stored, what is
// posted, how tall the password box is), the minutes field, title and
// priority, and the two folder controls.
#include <gtest/gtest.h>

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "AppTestEnv.h"
#include "ConfigParamTool.h"
#include "FilePathManager.h"
#include "LocalConfigViewController.h"
#include "NotificationCenter.h"
#include "Notifications.h"
#include "UserManager.h"
#include "WQAlert.h"
#include "WQOpenPanel.h"
#include "WQWorkspace.h"

namespace {

struct Posts {
    explicit Posts(const char *name) {
        // The observer lambda captures this. The destructor therefore has to unregister it before
        // the vector goes away.
        WQNotificationCenter::defaultCenter().addObserver(name, this, [this](const WQNotification &n) {
            int value = -1;
            // Because a pointer is passed, any_cast returns null instead of throwing when the
            // object is not an int, so such posts are recorded as -1. The lock tests compare
            // against {0} and {1}, which means the lock state is posted as an int.
            if (auto i = std::any_cast<int>(&n.object)) value = *i;
            objects.push_back(value);
        });
    }
    // Removes every observation registered under this pointer. Only one was added, so this undoes
    // the constructor.
    ~Posts() { WQNotificationCenter::defaultCenter().removeObserver(static_cast<const void *>(this)); }
    std::vector<int> objects;
};

// Each test gets its own folder and user store. The settings keys the page reads are removed, and
// alerts are captured rather than shown.
class ConfigView : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::App();
        UserManager::setHashCost(1);
        // The counter lives for the whole test process, so each SetUp gets a new folder name
        // (config1, config2, …). No store file from an earlier test is reused.
        static int n = 0;
        dir = apptest::TempHome() + "/config" + std::to_string(++n);
        ASSERT_TRUE(FilePathManager::createFolder(dir));
        store = std::make_unique<UserManager>(dir + "/user.data");
        // With these keys removed, a new view shows the page's defaults: 15 minutes, RealTime
        // priority, and the title off.
        for (const char *key : {WQDefaults::kMaxMinRecord, WQDefaults::kPriorityType, WQDefaults::kShowTittle,
                                WQDefaults::kRecordPath, WQDefaults::kImagePath})
            ConfigParamTool::removeKey(key);
        // Every alert request is kept for the test to inspect, and 0 is answered at once, so no
        // dialog waits for input.
        WQAlert::setHook([this](const WQAlertRequest &r) {
            alerts.push_back(r);
            return 0;
        });
    }
    // The hooks are replaced or cleared here. The alert hook captured this, and the open-panel and
    // workspace hooks that tests install capture the test's locals, none of which outlive the
    // test.
    void TearDown() override {
        WQAlert::setHook([](const WQAlertRequest &) { return 0; });
        WQOpenPanel::setHook(nullptr);
        WQWorkspace::setHook(nullptr);
    }
    // The view gets the fixture's store, which lives until the fixture is destroyed, after any
    // view a test body holds. The fixed size keeps the geometry that ExpectStacked checks the same
    // from run to run.
    std::unique_ptr<LocalConfigViewController> makeView() {
        auto view = std::make_unique<LocalConfigViewController>(nullptr, store.get());
        view->resize(800, 700);
        return view;
    }
    // The switch is set first, then its handler is called directly, so the handler reads the new
    // checked state just as it would after a real click.
    static void clickProtection(LocalConfigViewController &v, bool on) {
        v.pwdProtectButton()->setChecked(on);
        v.onModifyLoginUserCheck();
    }
    std::string dir;
    std::unique_ptr<UserManager> store;
    std::vector<WQAlertRequest> alerts;
};

// The password box's state as the page shows it: 60 with the switch alone,
// 140 with the first-password form, 180 with the change-password form.
int BoxHeight(LocalConfigViewController &v) {
    // Maps what is visible to a nominal height and measures no pixels: forms hidden gives 60, the
    // first-password page gives 140, and any other page gives 180.
    if (v.pwdForms()->isHidden()) return 60;
    return v.pwdForms()->currentWidget() == v.newPwdBox() ? 140 : 180;
}

// The boxes below the password box follow it, 20 apart, and the password box
// is as tall as what it shows.
void ExpectStacked(LocalConfigViewController &v) {
    // Forces the layout to run so that the geometries read below reflect any show or hide the test
    // just made.
    v.layout()->activate();
    QGroupBox *pwdBox = v.pwdProtectBox();
    if (!v.pwdForms()->isHidden()) {
        // QRect::bottom() is inclusive, so bottom()+1 is the height needed to contain the forms.
        EXPECT_GE(pwdBox->height(), v.pwdForms()->geometry().bottom() + 1);
    }
    // The upper bound checks that the box shrinks back to its size hint instead of keeping the
    // height of a larger form.
    EXPECT_LE(pwdBox->height(), pwdBox->sizeHint().height() + 1);
    const QRect media = v.pathManagerBox()->geometry(), pwd = v.pwdProtectBox()->geometry(),
                title = v.showTittleBox()->geometry(), record = v.recordSetBox()->geometry(),
                priority = v.priorityBox()->geometry();
    // Each box starts 20 below the previous one. For example, media at top 20 with height 100 has
    // bottom 119, so pwd.top() must be 119 + 1 + 20 = 140.
    EXPECT_EQ(media.top(), 20);
    EXPECT_EQ(pwd.top(), media.bottom() + 1 + 20);
    EXPECT_EQ(title.top(), pwd.bottom() + 1 + 20);
    EXPECT_EQ(record.top(), title.bottom() + 1 + 20);
    EXPECT_EQ(priority.top(), record.bottom() + 1 + 20);
}

}  // namespace

// Checks the page as it first appears after SetUp: labels, defaults, masked password fields and
// layout.
TEST_F(ConfigView, TextsOfThePage) {
    auto v = makeView();
    EXPECT_EQ(v->pathManagerBox()->title(), "Media path");
    EXPECT_EQ(v->pwdProtectBox()->title(), "Password settings");
    EXPECT_EQ(v->pwdProtectButton()->text(), "Protection");
    EXPECT_EQ(v->showTittleButton()->text(), "Show title");
    EXPECT_EQ(v->recordSetBox()->title(), "Record settings");
    EXPECT_EQ(v->priorityBox()->title(), "Priority type");
    EXPECT_EQ(v->priorityCell(0)->text(), "RealTime");
    EXPECT_EQ(v->priorityCell(1)->text(), "Fluency");
    EXPECT_EQ(v->imageButton()->text(), "Choose");
    EXPECT_EQ(v->videoButton()->text(), "Choose");
    EXPECT_EQ(v->maxRecordTextField()->text(), "15");   // 900 s by default
    EXPECT_TRUE(v->priorityCell(0)->isChecked());
    EXPECT_EQ(BoxHeight(*v), 60);
    EXPECT_TRUE(v->modifyPwdButton()->isHidden());
    for (QLineEdit *f : {v->newPwdTextField(), v->newConfirmPwdTextField(), v->modifyOldPwdTF(),
                         v->modifyNewPwdTF(), v->modifyConPwdTF()})
        EXPECT_EQ(f->echoMode(), QLineEdit::Password);
    ExpectStacked(*v);
}

// One view is driven through a whole session. After each step, the expected height, posts, modify
// button and the state saved in the file are all checked.
TEST_F(ConfigView, LockTransitionsStoreTheLockPostItAndSizeThePasswordBox) {
    Posts posts(WQNotificationName::ChanngeUserLoginCheck);
    auto v = makeView();

    // The steps of one session, each with what it must leave behind.
    enum Step { On, Off, Confirm, Modify, Cancel };
    // posted holds the objects posted during this step only. lockOn and users are read back from
    // the file, not from the view's store.
    struct Case {
        Step step;
        const char *first, *second;   // the first-password fields for Confirm
        int height;
        bool lockOn;
        int users;
        std::vector<int> posted;
        bool modifyShown;
    } cases[] = {
        // No password yet: the first-password form, nothing stored or posted.
        {On, "", "", 140, false, 0, {}, false},
        // Abandoned and switched off: the lock stays off and 0 goes out.
        {Off, "", "", 60, false, 0, {0}, false},
        {On, "", "", 140, false, 0, {}, false},
        // Two equal texts (empty ones too) store the user and lock.
        {Confirm, "", "", 60, true, 1, {1}, true},
        {Off, "", "", 60, false, 1, {0}, true},
        {On, "", "", 60, true, 1, {1}, true},
        {Modify, "", "", 180, true, 1, {}, true},
        {Cancel, "", "", 60, true, 1, {}, true},
    };
    // Numbers the steps so a failure message names the step.
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE("step " + std::to_string(i++));
        posts.objects.clear();
        switch (c.step) {
        case On: clickProtection(*v, true); break;
        case Off: clickProtection(*v, false); break;
        case Confirm:
            v->newPwdTextField()->setText(c.first);
            v->newConfirmPwdTextField()->setText(c.second);
            v->onAddLoginUserPwd();
            break;
        case Modify: v->onClickModifyPwd(); break;
        case Cancel: v->onCancelModifyPwd(); break;
        }
        EXPECT_EQ(BoxHeight(*v), c.height);
        EXPECT_EQ(posts.objects, c.posted);
        // isVisible() is false while the view itself is not shown, so the button also counts as
        // shown when it is not explicitly hidden.
        EXPECT_EQ(v->modifyPwdButton()->isVisible() || !v->modifyPwdButton()->isHidden(), c.modifyShown);
        // A fresh UserManager reads the file, so the checks see only what was actually saved.
        UserManager fromFile(store->filePath());
        EXPECT_EQ(fromFile.loginUserCheck(), c.lockOn);
        EXPECT_EQ(fromFile.userCount(), c.users);
        // Exactly one form page is visible, matching the expected height.
        EXPECT_EQ(v->newPwdBox()->isHidden(), c.height != 140);
        EXPECT_EQ(v->modifyBox()->isHidden(), c.height != 180);
        ExpectStacked(*v);
    }
    EXPECT_TRUE(alerts.empty());
    // The empty password stored at the Confirm step still unlocks after the whole session.
    EXPECT_EQ(UserManager(store->filePath()).checkUser(PlistDict{{kLoginPassword, PlistValue("")}}), 1);
}

// Checks that field contents are cleared after a successful set or change, and that refused input
// leaves both the fields and the file untouched.
TEST_F(ConfigView, PasswordsAreClearedAfterAGoodSetOrChangeAndNothingIsStoredOtherwise) {
    Posts posts(WQNotificationName::ChanngeUserLoginCheck);
    auto v = makeView();
    clickProtection(*v, true);

    // First password: a mismatch stores nothing and keeps the fields.
    v->newPwdTextField()->setText("one");
    v->newConfirmPwdTextField()->setText("One");
    v->onAddLoginUserPwd();
    // A mismatch produces exactly one alert with a single OK button.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].informativeText, "The password you input are not identical.");
    EXPECT_EQ(alerts[0].buttons, QStringList{"OK"});
    EXPECT_EQ(UserManager(store->filePath()).userCount(), 0);
    EXPECT_TRUE(posts.objects.empty());
    // The typed text is kept so the user can correct it.
    EXPECT_EQ(v->newPwdTextField()->text(), "one");

    v->newConfirmPwdTextField()->setText("one");
    v->onAddLoginUserPwd();
    EXPECT_EQ(v->newPwdTextField()->text(), "");
    EXPECT_EQ(v->newConfirmPwdTextField()->text(), "");
    // A byte snapshot of the file after the good first password. Each refused change below must
    // leave the file identical to it.
    const std::string before = [&] {
        std::ifstream in(store->filePath());
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    struct Case {
        const char *old, *fresh, *confirm;
        const char *alert;   // null: the change goes through
    } cases[] = {
        {"one", "two", "tw0", "The password you input are not identical."},
        {"One", "two", "two", "Invalid old password."},
        {"", "two", "two", "Invalid old password."},
        {"one", "two", "two", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.old);
        alerts.clear();
        posts.objects.clear();
        // Opens the change form every time. After a refused case the form is already open at 180.
        v->onClickModifyPwd();
        v->modifyOldPwdTF()->setText(c.old);
        v->modifyNewPwdTF()->setText(c.fresh);
        v->modifyConPwdTF()->setText(c.confirm);
        v->onModifyLoginPwdOK();
        UserManager fromFile(store->filePath());
        // Changing the password never turns off the lock and posts nothing.
        EXPECT_TRUE(fromFile.loginUserCheck());
        EXPECT_TRUE(posts.objects.empty());
        if (c.alert) {
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_EQ(alerts[0].informativeText, c.alert);
            EXPECT_EQ(BoxHeight(*v), 180);
            std::ifstream in(store->filePath());
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
            EXPECT_EQ(v->modifyOldPwdTF()->text(), c.old);
        } else {
            EXPECT_TRUE(alerts.empty());
            EXPECT_EQ(BoxHeight(*v), 60);
            EXPECT_TRUE(v->modifyCancelButton()->isHidden());
            EXPECT_EQ(fromFile.checkUser(PlistDict{{kLoginPassword, PlistValue("two")}}), 1);
            EXPECT_EQ(fromFile.checkUser(PlistDict{{kLoginPassword, PlistValue("one")}}), 0);
            for (QLineEdit *f : {v->modifyOldPwdTF(), v->modifyNewPwdTF(), v->modifyConPwdTF()})
                EXPECT_EQ(f->text(), "");
        }
    }
}

// Checks that the minutes field is stored only on OK or Return, only for values from 1 to the
// maximum, and is brought back in line with the stored value after each commit.
TEST_F(ConfigView, MinutesAreStoredOnlyWhenCommittedAndOnlyFromOneToTheMaximum) {
    // Set before the view is built so the view reads it. 90 / 60 truncates to 1.
    ConfigParamTool::setMaxSecondRecord(90);
    auto v = makeView();
    QLineEdit *field = v->maxRecordTextField();
    EXPECT_EQ(field->text(), "1");   // 90 s shows as 1 min
    EXPECT_EQ(v->recordStepper()->maximum(), LocalConfigViewController::kMaxRecordMinutes);

    // Each text typed key by key into the field, then committed by OK or by
    // Return: no keystroke stores anything (typing 1441 passes 1, 14 and
    // 144), a refused text is shown as refused at once, and after the commit
    // the field shows what is stored.
    enum Commit { OK, Return };
    struct Case {
        const char *typed;
        Commit commit;
        int stored;   // seconds after the commit; 1200 = unchanged
        bool refused;
    } cases[] = {
        {"1441", OK, 1200, true},   {"1441", Return, 1200, true}, {"99999", OK, 1200, true},
        {"0", OK, 1200, true},      {"-5", Return, 1200, true},   {"abc", OK, 1200, true},
        {"", OK, 1200, true},       {"99999999999", OK, 1200, true},
        {"1", OK, 60, false},       {"1440", Return, 86400, false}, {" 7 ", OK, 420, false},
        {"144", Return, 8640, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.typed) + (c.commit == OK ? " OK" : " Return"));
        // Each case starts from 20 minutes, that is 1200 s, both stored and shown.
        field->setText("20");
        ASSERT_TRUE(v->onSetMaxRecordTime());   // 1200 s stored and shown
        alerts.clear();
        field->clear();
        for (const char *k = c.typed; *k; ++k) {
            field->insert(QString(QChar(*k)));   // a keystroke: the field's own signal
            EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 1200);
        }
        // Shown as refused as soon as it is typed (an empty field at the commit).
        const bool typedRefused = c.refused && *c.typed;
        EXPECT_EQ(v->maxRecordRefused(), typedRefused);
        EXPECT_EQ(v->recordRangeLabel()->isHidden(), !typedRefused);
        if (c.commit == OK)
            v->onOKSetMaxRecordTime();
        else {
            // Return is delivered straight to the field, like a key press, rather than through the
            // view's OK handler.
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
            QCoreApplication::sendEvent(field, &press);
        }
        // Accepted cases store minutes × 60, for example " 7 " stores 420 and "144" stores 8640.
        EXPECT_EQ(ConfigParamTool::maxSecondRecord(), c.stored);
        EXPECT_EQ(alerts.size(), c.refused ? 1u : 0u);
        if (c.refused) {
            EXPECT_EQ(alerts[0].informativeText, "The longest recording is 1 to 1440 minutes.");
        }
        // Shown and stored agree once committed, refused or not.
        EXPECT_EQ(field->text(), QString::number(ConfigParamTool::maxSecondRecord() / 60));
        EXPECT_EQ(v->recordStepper()->value(), ConfigParamTool::maxSecondRecord() / 60);
        EXPECT_FALSE(v->maxRecordRefused());
    }

    // The stepper steps the field and the stored value, within its range.
    field->setText("1440");
    v->onSetMaxRecordTime();
    // Stepping past the maximum changes nothing, so the stored value stays 86400.
    v->recordStepper()->step(1);
    EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 86400);
    v->recordStepper()->step(-1);
    EXPECT_EQ(field->text(), "1439");
    // One step down gives 1439 minutes, stored as 86340 s.
    EXPECT_EQ(ConfigParamTool::maxSecondRecord(), 1439 * 60);
}

// A lock file that cannot be written: a folder with a file in it where the
// file goes, so that not even root can rename the new file into place.
void BlockSaving(const std::string &path) {
    ASSERT_EQ(::remove(path.c_str()), 0);
    ASSERT_TRUE(FilePathManager::createFolder(path));
    std::ofstream(path + "/keep") << "x";
}

// Removes the file before the folder, because rmdir only removes an empty folder. A later save can
// then create the file again.
void AllowSaving(const std::string &path) {
    ::remove((path + "/keep").c_str());
    ::rmdir(path.c_str());
}

// For every lock change, a failed save must bring one alert, no post, and no change to the stored
// state or the visible state.
TEST_F(ConfigView, ALockChangeThatCannotBeSavedIsReportedAndLeavesTheLockAsItWas) {
    Posts posts(WQNotificationName::ChanngeUserLoginCheck);
    auto v = makeView();
    const std::string path = store->filePath();
    const QString failed = "The password settings could not be saved; they are as they were.";

    // First password: nothing stored, nothing posted, the form stays.
    clickProtection(*v, true);
    BlockSaving(path);
    v->newPwdTextField()->setText("one");
    v->newConfirmPwdTextField()->setText("one");
    v->onAddLoginUserPwd();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].informativeText, failed);
    EXPECT_TRUE(posts.objects.empty());
    // The store in memory is checked, not just the file, because the file cannot be read while
    // blocked.
    EXPECT_FALSE(store->loginUserCheck());
    EXPECT_EQ(store->userCount(), 0);
    EXPECT_EQ(BoxHeight(*v), 140);
    AllowSaving(path);
    // The form kept "one" in both fields, so calling the handler again stores it now that saving
    // works.
    v->onAddLoginUserPwd();
    EXPECT_EQ(posts.objects, std::vector<int>{1});
    ASSERT_TRUE(UserManager(path).loginUserCheck());

    // Switching off and on: the switch goes back, nothing is posted.
    struct Case {
        bool lockBefore;
    } cases[] = {{true}, {false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lockBefore);
        // The lock starts in the given state both in the store and on the switch, so the click
        // below is a real change.
        ASSERT_EQ(store->setLoginUserCheck(c.lockBefore), 1);
        v->pwdProtectButton()->setChecked(c.lockBefore);
        posts.objects.clear();
        alerts.clear();
        BlockSaving(path);
        // Flips the switch while saving is blocked.
        clickProtection(*v, !c.lockBefore);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].informativeText, failed);
        EXPECT_TRUE(posts.objects.empty());
        EXPECT_EQ(store->loginUserCheck(), c.lockBefore);
        // The switch goes back to the lock's state.
        EXPECT_EQ(v->pwdProtectButton()->isChecked(), c.lockBefore);
        AllowSaving(path);
        // Writes a real file again so the next case starts from a readable store. Reading it back
        // shows the lock unchanged.
        ASSERT_EQ(store->saved(), 1);
        EXPECT_EQ(UserManager(path).loginUserCheck(), c.lockBefore);
    }

    // Change of password: the old one still unlocks, the form stays.
    alerts.clear();
    v->onClickModifyPwd();
    BlockSaving(path);
    v->modifyOldPwdTF()->setText("one");
    v->modifyNewPwdTF()->setText("two");
    v->modifyConPwdTF()->setText("two");
    v->onModifyLoginPwdOK();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].informativeText, failed);
    EXPECT_EQ(BoxHeight(*v), 180);
    // The store in memory still accepts the old password and refuses the new one.
    EXPECT_EQ(store->checkUser(PlistDict{{kLoginPassword, PlistValue("one")}}), 1);
    EXPECT_EQ(store->checkUser(PlistDict{{kLoginPassword, PlistValue("two")}}), 0);
    AllowSaving(path);
}

// Checks that each click posts exactly once, and that a new view reads the stored values.
TEST_F(ConfigView, PriorityAndTitleAreStoredAndAnnouncedOnce) {
    Posts priority(WQNotificationName::ChangePriority);
    Posts title(WQNotificationName::ChangeShowTitle);
    auto v = makeView();
    // The cell index is the stored priority value: cell 1 gives 1 and cell 0 gives 0.
    v->priorityCell(1)->click();
    EXPECT_EQ(ConfigParamTool::priority(), 1);
    EXPECT_EQ(priority.objects.size(), 1u);
    v->priorityCell(0)->click();
    EXPECT_EQ(ConfigParamTool::priority(), 0);
    EXPECT_EQ(priority.objects.size(), 2u);

    v->showTittleButton()->click();
    EXPECT_TRUE(ConfigParamTool::isShowTitle());
    v->showTittleButton()->click();
    EXPECT_FALSE(ConfigParamTool::isShowTitle());
    // Two clicks give two posts, one for each toggle.
    EXPECT_EQ(title.objects.size(), 2u);

    // Stored before a new view is built, to check that the view picks them up when it starts.
    ConfigParamTool::setPriority(1);
    ConfigParamTool::setShowTitle(true);
    auto again = makeView();
    EXPECT_TRUE(again->priorityCell(1)->isChecked());
    EXPECT_TRUE(again->showTittleButton()->isChecked());
}

// Covers choosing folders by button, by path component and through the control's own panel, then
// rejecting bad folders and opening folders in the file manager.
TEST_F(ConfigView, FolderControlsMoveTogetherAndRefuseFoldersThatCannotBeWritten) {
    const std::string images = dir + "/shots", records = dir + "/movies/cam";
    ASSERT_TRUE(FilePathManager::createFolder(images));
    ASSERT_TRUE(FilePathManager::createFolder(records));
    const std::string plainFile = dir + "/not-a-folder";
    // A regular file, used below as a path that is not a folder.
    std::ofstream(plainFile) << "x";
    auto v = makeView();

    std::vector<WQOpenPanelOptions> panels;
    QString answer;
    // Records each panel's options. An empty answer stands for a cancelled panel.
    WQOpenPanel::setHook([&](const WQOpenPanelOptions &o) -> std::optional<QString> {
        panels.push_back(o);
        if (answer.isEmpty()) return std::nullopt;
        return answer;
    });

    // The Choose buttons: text field, path control and the stored folder.
    answer = QString::fromStdString(images);
    v->onChooseImagePath();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_FALSE(panels[0].canChooseFiles);
    EXPECT_TRUE(panels[0].canChooseDirectories);
    EXPECT_TRUE(panels[0].canCreateDirectories);
    EXPECT_EQ(panels[0].prompt, "Choose");
    EXPECT_EQ(v->imageTextField()->text(), answer);
    EXPECT_EQ(v->imagePathControl()->url(), answer);
    EXPECT_EQ(FilePathManager::imageFolderPath(), images);

    answer = QString::fromStdString(records);
    v->onChooseRecordPath();
    EXPECT_EQ(v->recordTextField()->text(), answer);
    EXPECT_EQ(v->recordPathControl()->url(), answer);
    EXPECT_EQ(FilePathManager::videoFolderPath(), records);

    // A click on a component of the record path control: its parent folder.
    QStringList components = v->recordPathControl()->componentPaths();
    ASSERT_GE(components.size(), 2);
    v->recordPathControl()->clickComponent(static_cast<int>(components.size()) - 2);
    const QString parent = QString::fromStdString(dir + "/movies");
    EXPECT_EQ(v->recordPathControl()->url(), parent);
    EXPECT_EQ(v->recordTextField()->text(), parent);
    EXPECT_EQ(FilePathManager::videoFolderPath(), dir + "/movies");

    // Cancelled panels change nothing.
    answer.clear();
    v->onChooseRecordPath();
    EXPECT_EQ(FilePathManager::videoFolderPath(), dir + "/movies");

    // Folders nothing can be written into are refused with an alert, and
    // both displays keep the old folder. /proc refuses even root.
    for (const std::string &bad : {dir + "/missing", plainFile, std::string("/proc")}) {
        SCOPED_TRACE(bad);
        alerts.clear();
        answer = QString::fromStdString(bad);
        v->onChooseRecordPath();
        EXPECT_EQ(alerts.size(), 1u);
        EXPECT_EQ(FilePathManager::videoFolderPath(), dir + "/movies");
        EXPECT_EQ(v->recordTextField()->text(), parent);
        EXPECT_EQ(v->recordPathControl()->url(), parent);
    }
    // Through the path control's own open panel too; it is set up per control.
    alerts.clear();
    panels.clear();
    answer = "/proc";
    // This panel is the control's own, not the Choose button's, so it has its own title and
    // settings.
    v->imagePathControl()->choose();
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0].title, "Choose a directory of images");
    EXPECT_FALSE(panels[0].allowsMultipleSelection);
    EXPECT_EQ(alerts.size(), 1u);
    // The refused /proc leaves the stored image folder and the control on shots.
    EXPECT_EQ(FilePathManager::imageFolderPath(), images);
    EXPECT_EQ(v->imagePathControl()->url(), QString::fromStdString(images));
    v->recordPathControl()->choose();
    EXPECT_EQ(panels.back().title, "Choose a directory of record");

    // "Open" hands the folder to the file manager.
    std::vector<std::string> opened;
    // Records the path handed to the file manager instead of opening it, and reports success.
    WQWorkspace::setHook([&](const std::string &p) {
        opened.push_back(p);
        return true;
    });
    v->onFinderImagePath();
    v->onFinderRecordPath();
    // The record folder is the last one accepted, dir/movies, not the refused paths.
    EXPECT_EQ(opened, (std::vector<std::string>{images, dir + "/movies"}));
}

TEST_F(ConfigView, PathMenusKeepTheirFirstThreeItems) {
    auto v = makeView();
    struct Case {
        const char *path;
        int before, after;
    } cases[] = {{"/x/y", 5, 3}, {"/x/y/z/w", 7, 3}, {"/x", 4, 3}, {"/", 3, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A new control for each case, so every case starts without a delegate.
        WQPathControl control;
        control.setURL(c.path);
        // Each menu is deleted when its case ends.
        std::unique_ptr<QMenu> plain(control.makePopUpMenu());
        EXPECT_EQ(plain->actions().size(), c.before);
        // With the view as delegate, the control's menu is trimmed.
        control.setDelegate(v.get());
        std::unique_ptr<QMenu> trimmed(control.makePopUpMenu());
        ASSERT_EQ(trimmed->actions().size(), c.after);
        // What remains is one item, then a separator, then the folder.
        EXPECT_TRUE(trimmed->actions()[1]->isSeparator());
        // What stays: "Choose…" and the folder itself.
        EXPECT_EQ(trimmed->actions()[2]->data().toString(), QString(c.path));
    }
}
