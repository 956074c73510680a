// The device list and the device sheet, on the offscreen platform: what a
// double click or the buttons post, the sheet's input checks and alerts, and
// that add / edit / delete reach the store and its file.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMouseEvent>
#include <QToolButton>
#include <QTreeView>

#include "AppTestEnv.h"
#include "DeviceManagerViewController.h"
#include "NewDeviceManager.h"
#include "NotificationCenter.h"
#include "Notifications.h"

namespace {

// Only the name and channel count vary between test devices; the address, port and credentials are
// fixed, so notifications can be checked against these exact values.
std::shared_ptr<VRQDeviceItem> Device(const std::string &name, int64_t channels) {
    auto item = std::make_shared<VRQDeviceItem>();
    item->setName(name);
    item->setAddress("192.0.2.7");
    item->setPort(8000);
    item->setUser("admin");
    item->setPassword("pw");
    item->setNumChannel(channels);
    return item;
}

// Records every notification of the given names.
struct Recorder {
    // Registers one observer per name, all owned by this object, and appends each note to seen.
    // The tests read seen right after a click, so they expect each post to be delivered before the
    // click returns.
    explicit Recorder(std::vector<std::string> names) {
        for (auto &n : names)
            ids.push_back(WQNotificationCenter::defaultCenter().addObserver(
                n, this, [this](const WQNotification &note) { seen.push_back(note); }));
    }
    // Removal goes by owner pointer, so this removes every registration made in the constructor;
    // ids is kept but not needed for it.
    ~Recorder() { WQNotificationCenter::defaultCenter().removeObserver(static_cast<const void *>(this)); }
    std::vector<WQObserverId> ids;
    std::vector<WQNotification> seen;
};

class DeviceList : public ::testing::Test {
protected:
    // App() makes sure the QApplication and the temporary home exist. The static counter gives
    // each test its own list file, so no test reads a file saved by an earlier one. The hook
    // records every alert and answers with alertAnswer, which is 0 unless the test sets it.
    void SetUp() override {
        apptest::App();
        static int n = 0;
        path = apptest::TempHome() + "/list-" + std::to_string(++n) + ".data";
        store = std::make_unique<NewDeviceManager>(path);
        WQAlert::setHook([this](const WQAlertRequest &r) {
            alerts.push_back(r);
            return alertAnswer;
        });
    }
    // The controller is destroyed first, then a hook that captures nothing replaces the recording
    // one. The recording hook captures this, which is gone after the test.
    void TearDown() override {
        list.reset();
        WQAlert::setHook([](const WQAlertRequest &) { return 0; });
    }
    // Creates the controller on first use, over the current store, then shows it and processes
    // events so rows have geometry before any click. Tests that swap the store reset list first,
    // because the controller keeps the raw store pointer.
    DeviceManagerViewController &List() {
        if (!list) {
            list = std::make_unique<DeviceManagerViewController>(nullptr, store.get());
            list->resize(300, 500);
            list->show();
            apptest::ProcessEvents();
        }
        return *list;
    }
    // A real double click on a row of the outline.
    void DoubleClick(WQTreeNode *node) {
        // The parent device row is expanded first: a collapsed channel row has no visual rect to
        // click on.
        QTreeView *view = List().outlineView();
        QModelIndex index = List().model()->indexForNode(node);
        if (index.parent().isValid()) view->expand(index.parent());
        apptest::ProcessEvents();
        QPoint at = view->visualRect(index).center();
        QWidget *vp = view->viewport();
        const QPointF local(at), global(vp->mapToGlobal(at));
        QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        // The four events follow the order of a real double click (press, release, double-click,
        // release), all sent to the viewport, where the tree view takes its mouse input.
        QMouseEvent dbl(QEvent::MouseButtonDblClick, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &press);
        QApplication::sendEvent(vp, &release);
        QApplication::sendEvent(vp, &dbl);
        QApplication::sendEvent(vp, &release);
        apptest::ProcessEvents();
    }
    // Indexes straight into the store's tree with no bounds check, so the device and channel must
    // already exist.
    WQTreeNode *DeviceNode(size_t i) { return store->deviceTreeNode()->childNodes()[i].get(); }
    WQTreeNode *ChannelNode(size_t device, size_t channel) {
        return DeviceNode(device)->childNodes()[channel].get();
    }

    std::string path;
    std::unique_ptr<NewDeviceManager> store;
    std::unique_ptr<DeviceManagerViewController> list;
    std::vector<WQAlertRequest> alerts;
    int alertAnswer = 0;
};

}  // namespace

// A channel's double click must post only the channel notification, carrying the device's fields,
// the channel index and the channel count as the maximum channel number. A device's double click
// posts the device notification, which has no channel number.
TEST_F(DeviceList, DoubleClickOnChannelTwoPostsStartChannelWithTheDeviceKeysAndChannelNumber) {
    store->addDevice(Device("Yard", 4));
    Recorder rec({WQNotificationName::NewPlayerStartLive, WQNotificationName::NewDeviceStartLive});
    DoubleClick(ChannelNode(0, 2));
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].name, "NewPlayerStartLiveNotificatinn");
    ASSERT_TRUE(rec.seen[0].userInfo);
    const DeviceParams &p = *rec.seen[0].userInfo;
    EXPECT_EQ(ParamInt(p, kChannelNumber), 2);
    EXPECT_EQ(ParamText(p, kName), "Yard");
    EXPECT_EQ(ParamText(p, kAddress), "192.0.2.7");
    EXPECT_EQ(ParamInt(p, kPort), 8000);
    EXPECT_EQ(ParamText(p, kUserName), "admin");
    EXPECT_EQ(ParamText(p, kPassword), "pw");
    EXPECT_EQ(ParamInt(p, kMaxChannelNumber), 4);

    DoubleClick(DeviceNode(0));
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[1].name, "NewDeviceStartLiveNotification");
    EXPECT_EQ(rec.seen[1].userInfo->count(kChannelNumber), 0u);
}

// Unlocking makes the list editable, and the tooltip then reads "Unlock". While editable, neither
// a double click nor Connect posts anything, but Disconnect still posts a channel stop or a device
// stop, depending on the selected row.
TEST_F(DeviceList, WhileUnlockedConnectDoesNothingButDisconnectStillPosts) {
    store->addDevice(Device("Yard", 4));
    Recorder rec({WQNotificationName::NewPlayerStartLive, WQNotificationName::NewDeviceStartLive,
                  WQNotificationName::StopDeviceLive, WQNotificationName::StopChannelLive});
    List().lockButton()->click();  // unlock editing
    EXPECT_TRUE(List().deviceEditable());
    EXPECT_EQ(List().lockButton()->toolTip(), "Unlock");
    DoubleClick(ChannelNode(0, 1));
    List().selectNode(ChannelNode(0, 1));
    List().connectButton()->click();
    EXPECT_TRUE(rec.seen.empty());

    List().disconnectButton()->click();
    List().selectNode(DeviceNode(0));
    List().disconnectButton()->click();
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[0].name, "StopChannelLiveNotification");
    EXPECT_EQ(ParamInt(*rec.seen[0].userInfo, kChannelNumber), 1);
    EXPECT_EQ(rec.seen[1].name, "StopDeviceLiveNotification");

    // A second click locks again, after which Connect on the device row posts the device start.
    List().lockButton()->click();  // lock again: connect works
    EXPECT_EQ(List().lockButton()->toolTip(), "Lock");
    List().selectNode(DeviceNode(0));
    List().connectButton()->click();
    ASSERT_EQ(rec.seen.size(), 3u);
    EXPECT_EQ(rec.seen[2].name, "NewDeviceStartLiveNotification");
}

// A named channel shows its name; an unnamed one shows "Channel" with its index plus one, so index
// 2 shows "Channel3". Only device rows have children.
TEST_F(DeviceList, RowTextsAndLabels) {
    store->addDevice(Device("Yard", 3));
    ChannelNode(0, 0)->channel()->setChannelName("Gate");
    DeviceTreeModel *m = List().model();
    EXPECT_EQ(m->data(m->indexForNode(DeviceNode(0)), Qt::DisplayRole).toString(), "Yard");
    EXPECT_EQ(m->data(m->indexForNode(ChannelNode(0, 0)), Qt::DisplayRole).toString(), "Gate");
    EXPECT_EQ(m->data(m->indexForNode(ChannelNode(0, 2)), Qt::DisplayRole).toString(), "Channel3");
    EXPECT_TRUE(m->hasChildren(m->indexForNode(DeviceNode(0))));
    EXPECT_FALSE(m->hasChildren(m->indexForNode(ChannelNode(0, 0))));
    EXPECT_EQ(List().titleLabel()->text(), "Device List");
    EXPECT_EQ(List().addButton()->toolTip(), "Add device");
    EXPECT_EQ(List().delButton()->toolTip(), "Delete device");
    EXPECT_EQ(List().edlButton()->toolTip(), "Edit device");
    EXPECT_EQ(List().connectButton()->toolTip(), "Connect");
    EXPECT_EQ(List().disconnectButton()->toolTip(), "Disconnect");
}

// Rows become editable only after unlocking. Editing a channel name or a device name in place
// writes the file, as the fresh reader shows, but posts no change notification.
TEST_F(DeviceList, RenamingInPlaceNeedsUnlockSavesAndPostsNothing) {
    store->addDevice(Device("Yard", 2));
    Recorder rec({WQNotificationName::DeviceDidChannge});
    DeviceTreeModel *m = List().model();
    QModelIndex channel = m->indexForNode(ChannelNode(0, 1));
    EXPECT_FALSE(m->flags(channel) & Qt::ItemIsEditable);
    List().onLockOrUnlockDevice(1);
    EXPECT_TRUE(m->flags(channel) & Qt::ItemIsEditable);
    EXPECT_TRUE(m->setData(channel, "Porch", Qt::EditRole));
    EXPECT_TRUE(m->setData(m->indexForNode(DeviceNode(0)), "House", Qt::EditRole));
    EXPECT_TRUE(rec.seen.empty());
    NewDeviceManager reread(path);
    EXPECT_EQ(*reread.devices()[0]->name(), "House");
    EXPECT_EQ(reread.deviceTreeNode()->childNodes()[0]->childNodes()[1]->channel()->channelName(), "Porch");
}

TEST_F(DeviceList, SheetChecksEveryFieldWithTheAlertAndKeepsItsFields) {
    store->addDevice(Device("One", 1));
    store->addDevice(Device("Two", 1));
    // The proposed name counts on from the devices present: two exist, so "Device 3".
    List().onAddDevice();
    DeviceInfoWindowController *sheet = List().currentSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowTitle(), "Add Device");
    EXPECT_EQ(sheet->nameTextField()->text(), "Device 3");
    EXPECT_EQ(sheet->passwordTextField()->echoMode(), QLineEdit::Password);

    struct Case {
        const char *name, *address, *port, *channels;
        // Together the cases show that whitespace-only names and addresses are rejected. Ports
        // must lie from 1 to 65535 and channel counts from 1 to 256, and a number is read from its
        // leading sign and digits, so "8000abc" gives 8000 and " 256" gives 256.
        const char *wrong;   // the field the alert names; null: accepted
    } cases[] = {
        {"", "10.0.0.1", "8000", "4", "Device name"},
        {"   ", "10.0.0.1", "8000", "4", "Device name"},
        {"\t \n", "10.0.0.1", "8000", "4", "Device name"},
        {"N", "", "8000", "4", "Address"},
        {"N", "  ", "8000", "4", "Address"},
        {"", " ", "0", "0", "Device name"},   // the first wrong field, in the sheet's order
        {"N", "10.0.0.1", "0", "4", "Port"},
        {"N", "10.0.0.1", "abc", "4", "Port"},
        {"N", "10.0.0.1", "65536", "4", "Port"},
        {"N", "10.0.0.1", "-80", "4", "Port"},
        {"N", "10.0.0.1", "8000", "0", "Max channel"},
        {"N", "10.0.0.1", "8000", "-4", "Max channel"},
        {"N", "10.0.0.1", "8000", "257", "Max channel"},
        {"N", "10.0.0.1", "8000", "99999999999", "Max channel"},
        {"N", "10.0.0.1", "99999999999999999999999", "4", "Port"},
        {"N", "10.0.0.1", "8000abc", " 256", nullptr},
        {" N ", "10.0.0.1", "65535", "1", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.port) + " / " + c.channels + " / " + c.name + " / " + c.address);
        List().onAddDevice();
        sheet = List().currentSheet();
        ASSERT_NE(sheet, nullptr);
        sheet->nameTextField()->setText(c.name);
        sheet->addressTextField()->setText(c.address);
        sheet->portTextField()->setText(c.port);
        sheet->usernameTextField()->setText("");
        sheet->passwordTextField()->setText("");
        sheet->maxChannelTextField()->setText(c.channels);
        // Each case opens a new sheet, and the count before OK shows whether that click added a
        // device.
        const int before = store->count();
        alerts.clear();
        sheet->okButton()->click();
        apptest::ProcessEvents();
        if (!c.wrong) {
            EXPECT_TRUE(alerts.empty());
            EXPECT_EQ(store->count(), before + 1);
            EXPECT_EQ(List().currentSheet(), nullptr);  // closed
        } else {
            // A rejection raises exactly one alert: an empty message, an informative text that
            // names the field, and a single OK button. The sheet then marks the named text field
            // as the invalid one.
            ASSERT_EQ(alerts.size(), 1u);
            EXPECT_TRUE(alerts[0].messageText.isEmpty());
            EXPECT_EQ(alerts[0].informativeText,
                      QString("Please iuput the right device information!\nCheck the field: %1").arg(c.wrong));
            EXPECT_EQ(alerts[0].buttons, QStringList{"OK"});
            EXPECT_EQ(sheet->invalidField()->objectName(),
                      QString(c.wrong) == "Device name" ? "nameTextField"
                      : QString(c.wrong) == "Address"   ? "addressTextField"
                      : QString(c.wrong) == "Port"      ? "portTextField"
                                                        : "maxChannelTextField");
            EXPECT_EQ(sheet->nameTextField()->text(), c.name);
            EXPECT_EQ(sheet->addressTextField()->text(), c.address);
            EXPECT_EQ(store->count(), before);
            ASSERT_NE(List().currentSheet(), nullptr);  // stays open, fields unchanged
            EXPECT_EQ(sheet->portTextField()->text(), c.port);
            EXPECT_EQ(sheet->maxChannelTextField()->text(), c.channels);
            // Cancelling closes the rejected sheet, so the next case's onAddDevice opens a fresh
            // one.
            sheet->onCancel();
            apptest::ProcessEvents();
        }
    }
    // New devices go in front, so index 0 is the last accepted case (" N ", 65535), and index 1 is
    // the "8000abc" case.
    auto newest = store->devices()[0];
    EXPECT_EQ(*newest->port(), 65535);
    EXPECT_EQ(*store->devices()[1]->port(), 8000);  // "8000abc"
    EXPECT_EQ(*store->devices()[1]->numChannel(), 256);
    EXPECT_EQ(*newest->user(), "");
    // Fields the sheet has no input for stay unset on a new device.
    EXPECT_FALSE(newest->streamType().has_value());
    EXPECT_FALSE(newest->settingPort().has_value());
    // Leading whitespace is skipped, the sign and digits are read, and any trailing text is
    // ignored; text with no leading digits gives 0.
    EXPECT_EQ(DeviceInfoWindowController::integerValue("  -12x"), -12);
    EXPECT_EQ(DeviceInfoWindowController::integerValue("x12"), 0);
}

// Adding through the sheet saves the file, posts one change notification and adds a model row. The
// later edit keeps the name given to channel 3 and grows the device to six channels in the saved
// file.
TEST_F(DeviceList, AddAndEditThroughTheSheetSaveReloadAndAnnounce) {
    Recorder rec({WQNotificationName::DeviceDidChannge});
    List().onAddDevice();
    DeviceInfoWindowController *sheet = List().currentSheet();
    sheet->nameTextField()->setText("Shop");
    sheet->addressTextField()->setText("shop.example");
    sheet->portTextField()->setText("34567");
    sheet->usernameTextField()->setText("u");
    sheet->passwordTextField()->setText("p");
    sheet->maxChannelTextField()->setText("4");
    sheet->okButton()->click();
    apptest::ProcessEvents();
    ASSERT_EQ(store->count(), 1);
    EXPECT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(List().model()->rowCount(), 1);
    EXPECT_EQ(NewDeviceManager(path).count(), 1);  // saved
    ChannelNode(0, 3)->channel()->setChannelName("Till");

    // Edit: nothing selected or a channel row opens nothing.
    List().onEditDevice();
    EXPECT_EQ(List().currentSheet(), nullptr);
    List().selectNode(ChannelNode(0, 0));
    List().onEditDevice();
    EXPECT_EQ(List().currentSheet(), nullptr);

    List().selectNode(DeviceNode(0));
    List().onEditDevice();
    sheet = List().currentSheet();
    ASSERT_NE(sheet, nullptr);
    // The edit sheet is filled from the stored device, password included.
    EXPECT_EQ(sheet->windowTitle(), "Edit Device");
    EXPECT_EQ(sheet->portTextField()->text(), "34567");
    EXPECT_EQ(sheet->passwordTextField()->text(), "p");
    sheet->nameTextField()->setText("Shop 2");
    sheet->maxChannelTextField()->setText("6");
    sheet->okButton()->click();
    apptest::ProcessEvents();
    EXPECT_EQ(List().currentSheet(), nullptr);
    // The edit's save posts the second change notification.
    EXPECT_EQ(rec.seen.size(), 2u);
    NewDeviceManager reread(path);
    ASSERT_EQ(reread.count(), 1);
    EXPECT_EQ(*reread.devices()[0]->name(), "Shop 2");
    auto channels = reread.deviceTreeNode()->childNodes()[0]->childNodes();
    ASSERT_EQ(channels.size(), 6u);
    EXPECT_EQ(channels[3]->channel()->channelName(), "Till");
}

// delDevice removes a device equal in its fields to a new item, so the device behind the open
// sheet is gone. OK then finds nothing to edit, leaves the sheet open and adds nothing.
TEST_F(DeviceList, EditOfADeviceDeletedMeanwhileLeavesTheSheetOpen) {
    store->addDevice(Device("Gone", 1));
    List().selectNode(DeviceNode(0));
    List().onEditDevice();
    DeviceInfoWindowController *sheet = List().currentSheet();
    store->delDevice(*Device("Gone", 1));
    List().reloadData();
    sheet->okButton()->click();
    apptest::ProcessEvents();
    EXPECT_EQ(List().currentSheet(), sheet);
    EXPECT_EQ(store->count(), 0);
}

TEST_F(DeviceList, DeleteAsksAndOnlyTheDeleteButtonRemoves) {
    store->addDevice(Device("Keep", 1));
    store->addDevice(Device("Drop", 2));
    store->save();
    Recorder rec({WQNotificationName::DeviceDidChannge});
    // Delete on a channel row asks nothing and removes nothing.
    List().selectNode(ChannelNode(0, 0));  // a channel row: no question at all
    List().onDelDevice();
    EXPECT_TRUE(alerts.empty());

    List().selectNode(DeviceNode(0));
    // With answer 0 the question is asked once, with "Cancel" and "Delete", and the store, the
    // file and the notifications stay untouched.
    alertAnswer = 0;  // Cancel (the default button)
    List().onDelDevice();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].informativeText, "Do you want delete it?");
    EXPECT_EQ(alerts[0].buttons, (QStringList{"Cancel", "Delete"}));
    EXPECT_EQ(store->count(), 2);
    EXPECT_TRUE(rec.seen.empty());

    List().selectNode(DeviceNode(0));
    // With newest first, row 0 is "Drop", so the answer 1 leaves "Keep". The removal is saved to
    // the file and announced once.
    alertAnswer = 1;  // Delete
    List().onDelDevice();
    ASSERT_EQ(store->count(), 1);
    EXPECT_EQ(*store->devices()[0]->name(), "Keep");
    EXPECT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(List().model()->rowCount(), 1);
    EXPECT_EQ(NewDeviceManager(path).count(), 1);
}

// The row cell: an icon frame twice as wide as the row is high, the title
// beside it, centred vertically.
TEST(DeviceItemCell, ImageAndTitleFrames) {
    // The image is twice as wide as the frame is high: 17 gives 34 and 20 gives 40. The title
    // starts at the image's right edge, its top is the frame's top plus half the spare height (20
    // + (17 - 13) / 2 = 22; 0 + 5 / 2 = 2), and its width is what the image leaves. In the third
    // case 30 - 40 gives a negative width, which is kept as it is.
    struct Case {
        QRect frame;
        int titleHeight;
        QRect image, title;
    } cases[] = {
        {QRect(10, 20, 200, 17), 13, QRect(10, 20, 34, 17), QRect(44, 22, 166, 13)},
        {QRect(0, 0, 100, 20), 15, QRect(0, 0, 40, 20), QRect(40, 2, 60, 15)},
        {QRect(5, 5, 30, 20), 10, QRect(5, 5, 40, 20), QRect(45, 10, -10, 10)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(WQDeviceItemCell::imageFrameForInteriorFrame(c.frame), c.image);
        EXPECT_EQ(WQDeviceItemCell::titleFrameForInteriorFrame(c.frame, c.titleHeight), c.title);
    }
}

// Deleting a device, or editing it through the sheet, stops its tiles: the
// live view is told with the device as it was (the one its tiles play).
TEST_F(DeviceList, DeleteAndEditStopTheDevicesTilesWithItsOldKeys) {
    store->addDevice(Device("Keep", 1));
    store->addDevice(Device("Drop", 2));  // newest first: row 0
    Recorder rec({WQNotificationName::StopDeviceLive, WQNotificationName::StopChannelLive});

    // Row 1 is "Keep" because newer devices come first. Its edit posts a device stop with the name
    // and the old port 8000, not the new 9100.
    List().selectNode(DeviceNode(1));
    List().onEditDevice();
    DeviceInfoWindowController *sheet = List().currentSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->portTextField()->setText("9100");
    sheet->okButton()->click();
    apptest::ProcessEvents();
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_EQ(rec.seen[0].name, "StopDeviceLiveNotification");
    ASSERT_TRUE(rec.seen[0].userInfo);
    EXPECT_EQ(ParamText(*rec.seen[0].userInfo, kName), "Keep");
    EXPECT_EQ(ParamInt(*rec.seen[0].userInfo, kPort), 8000);   // the old port: its tiles play that one

    List().selectNode(DeviceNode(0));
    alertAnswer = 1;  // Delete
    // Deleting "Drop", now at row 0, posts a second device stop with its fields.
    List().onDelDevice();
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[1].name, "StopDeviceLiveNotification");
    EXPECT_EQ(ParamText(*rec.seen[1].userInfo, kName), "Drop");
    EXPECT_EQ(ParamText(*rec.seen[1].userInfo, kAddress), "192.0.2.7");

    // A delete that was cancelled stops nothing.
    alertAnswer = 0;
    List().selectNode(DeviceNode(0));
    List().onDelDevice();
    EXPECT_EQ(rec.seen.size(), 2u);
}

// A device list that cannot be written: every change that saves tells the
// user, with the file's path.
TEST_F(DeviceList, AFailedSaveReachesTheUser) {
    // A plain file stands where the list's folder should be, so any save beneath it must fail. The
    // list is reset before the store is replaced, because it keeps the old store's pointer.
    const std::string blocker = apptest::TempHome() + "/not-a-folder";
    FILE *f = fopen(blocker.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    list.reset();
    store = std::make_unique<NewDeviceManager>(blocker + "/Device.data");
    // Counts only the alerts that begin with the save-failure text and end with the unwritable
    // file's path.
    auto failures = [&] {
        int n = 0;
        for (const WQAlertRequest &r : alerts)
            n += r.informativeText.startsWith("The device list could not be saved:") &&
                 r.informativeText.endsWith(QString::fromStdString(blocker + "/Device.data"));
        return n;
    };
    List().onAddDevice();
    DeviceInfoWindowController *sheet = List().currentSheet();
    ASSERT_NE(sheet, nullptr);
    sheet->nameTextField()->setText("Shop");
    sheet->addressTextField()->setText("shop.example");
    sheet->portTextField()->setText("34567");
    sheet->maxChannelTextField()->setText("4");
    sheet->okButton()->click();
    apptest::ProcessEvents();
    // The add and the delete each save, and each failed save raises one alert, so the count goes
    // from 1 to 2.
    EXPECT_EQ(failures(), 1);

    alertAnswer = 1;  // Delete
    List().selectNode(DeviceNode(0));
    List().onDelDevice();
    apptest::ProcessEvents();
    EXPECT_EQ(failures(), 2);
    alertAnswer = 0;

    // A list that saves raises nothing.
    store = std::make_unique<NewDeviceManager>(apptest::TempHome() + "/saves.data");
    // A fresh controller is made over the writable store, and its add must leave the failure count
    // at 2.
    list.reset();
    List().onAddDevice();
    sheet = List().currentSheet();
    sheet->nameTextField()->setText("Shop");
    sheet->addressTextField()->setText("shop.example");
    sheet->portTextField()->setText("34567");
    sheet->maxChannelTextField()->setText("4");
    sheet->okButton()->click();
    apptest::ProcessEvents();
    EXPECT_EQ(failures(), 2);
}
