// The remote record search view, offscreen: the query that reaches the fake
// JSON device, the result table's cells, and that a replay always goes to
// the device whose results are shown.
#include <QComboBox>
#include <QDateEdit>
#include <QGroupBox>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableView>
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "AppTestEnv.h"
#include "FakeParser.h"
#include "HzxmFakeDevice.h"
#include "HzxmParser.h"
#include "NewDeviceManager.h"
#include "OwspFakeDevice.h"
#include "Notifications.h"
#include "TestFiles.h"
#include "WQVodViewController.h"

namespace {

// Narrows each part into _DateTime's fields and sets the last field to 0.
_DateTime Time(int y, int mo, int d, int h, int mi, int s) {
    return _DateTime{int16_t(y), int16_t(mo), uint8_t(d), uint8_t(h), uint8_t(mi), uint8_t(s), 0};
}

// Returns true as soon as done() holds, even on the first check. Otherwise it runs events in 10 ms
// slices with 2 ms sleeps, and returns false once the deadline passes.
bool Spin(const std::function<bool()> &done, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A device that keeps one recording, 08:00 to 08:30 on 2013-05-07.
wqtest::FakeParser *OneRecording(const char *name) {
    auto *parser = new wqtest::FakeParser;
    _VideoFileInfo f{};
    f.StartTime = Time(2013, 5, 7, 8, 0, 0);
    f.EndTime = Time(2013, 5, 7, 8, 30, 0);
    parser->QueueVideoFile(f, name);
    return parser;
}

// A device on the loopback address with user admin and password 1234, which matches the password
// the fake devices in these tests are given. It has 4 channels unless told otherwise.
std::shared_ptr<VRQDeviceItem> Device(const std::string &name, int port, int channels = 4) {
    auto d = std::make_shared<VRQDeviceItem>();
    d->setName(name);
    d->setAddress(std::string("127.0.0.1"));
    d->setPort(port);
    d->setUser(std::string("admin"));
    d->setPassword(std::string("1234"));
    d->setNumChannel(channels);
    return d;
}

class VodView : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::App();
        // Alerts are recorded and answered with 0 instead of showing a dialog.
        WQAlert::setHook([this](const WQAlertRequest &r) {
            alerts.push_back(r);
            return 0;
        });
        // Each test gets a fresh device file in its own temporary folder.
        store = std::make_unique<NewDeviceManager>(dir.path + "/Device.data");
        // Every StartRemoteRecord post is collected, which is how the replay requests are checked.
        observer = WQNotificationCenter::defaultCenter().addObserver(
            WQNotificationName::StartRemoteRecord, this, [this](const WQNotification &n) { posted.push_back(n); });
    }
    void TearDown() override {
        // The view goes first. The hook is then swapped for one that does not capture this, so a
        // later alert cannot reach a fixture that is gone.
        view.reset();
        WQNotificationCenter::defaultCenter().removeObserver(observer);
        WQAlert::setHook([](const WQAlertRequest &) { return 0; });
    }
    void MakeView() {
        view = std::make_unique<WQVodViewController>(nullptr, store.get());
        view->setSearchWait(0);
        // Each search takes the next queued parser in order. Once the queue is empty the factory
        // returns nullptr.
        view->setParserFactory([this]() -> IUSParser * {
            if (parsers.empty()) return nullptr;
            IUSParser *p = parsers.front();
            parsers.pop_front();
            return p;
        });
    }
    QComboBox *Combo(const char *name) { return view->findChild<QComboBox *>(name); }
    // refreshChannel() is called after choosing the device so that the channel pop-up lists that
    // device's channels before one is picked. The ASSERT inside ends the calling test if the
    // search never finishes.
    void Search(int device, int channel, int type, QDate day = QDate(2013, 5, 7)) {
        Combo("_devicesPB")->setCurrentIndex(device);
        view->refreshChannel();
        Combo("_channelsPB")->setCurrentIndex(channel);
        Combo("_vodTypePB")->setCurrentIndex(type);
        view->findChild<QDateEdit *>("_dayDatePicker")->setDate(day);
        view->findChild<QPushButton *>("_searchButton")->click();
        ASSERT_TRUE(Spin([&] { return !view->isSearching(); }));
    }
    // Selects the whole row, as a click on it would.
    void SelectRow(int row) {
        view->tableView()->selectionModel()->select(view->tableView()->model()->index(row, 0),
                                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // Returns an empty string when nothing was posted or the last post has no userInfo.
    std::string PostedAddressName() {
        if (posted.empty() || !posted.back().userInfo) return "";
        return ParamText(*posted.back().userInfo, kName).value_or("");
    }

    wqtest::TempDir dir;
    std::unique_ptr<NewDeviceManager> store;
    std::unique_ptr<WQVodViewController> view;
    std::deque<IUSParser *> parsers;   // handed to the view's search players in order
    std::vector<WQAlertRequest> alerts;
    std::vector<WQNotification> posted;
    WQObserverId observer = 0;
};

TEST_F(VodView, TheDeviceGetsTheDayChannelAndKindAsked) {
    hzxmfake::DeviceOptions o;
    o.password = "1234";
    // Three recordings are on channel index 2, one of them dated the day before, and one is on
    // channel 0. Only the first two match the search below.
    o.recordings = {hzxmfake::MakeRecording(2, Time(2013, 5, 7, 8, 0, 5), Time(2013, 5, 7, 8, 15, 0), 5120, 0),
                    hzxmfake::MakeRecording(2, Time(2013, 5, 7, 23, 58, 0), Time(2013, 5, 8, 0, 2, 0), 1024, 1),
                    hzxmfake::MakeRecording(0, Time(2013, 5, 7, 9, 0, 0), Time(2013, 5, 7, 9, 5, 0), 1024, 2),
                    hzxmfake::MakeRecording(2, Time(2013, 5, 6, 9, 0, 0), Time(2013, 5, 6, 9, 5, 0), 1024, 3)};
    hzxmfake::FakeDevice device(o);
    ASSERT_TRUE(device.Start());
    store->addDevice(Device("Gate", device.Port()));
    MakeView();
    auto *parser = new HzxmParser;
    HzxmTimings t;
    t.pollMs = 5;
    parser->SetTimings(t);
    parsers.push_back(parser);

    // A channel pop-up index of 2 reaches the device as channel 2. The day is sent as a range from
    // 00:00:00 to 23:59:59.
    Search(0, 2, 2);   // channel 3, "MOTION ALARM"
    const auto queries = device.FileQueries();
    ASSERT_EQ(1u, queries.size());
    EXPECT_EQ("2013-05-07 00:00:00", queries[0].beginTime);
    EXPECT_EQ("2013-05-07 23:59:59", queries[0].endTime);
    EXPECT_EQ(2, queries[0].channel);
    EXPECT_EQ("*", queries[0].event);   // file type 3
    // The two recordings of that channel and day, across midnight included.
    ASSERT_EQ(2, view->numberOfRowsInTableView());
    // A recording that runs past midnight shows only its times, 23:58:00-00:02:00, without the
    // next day's date.
    EXPECT_EQ("08:00:05-08:15:00", view->objectValueForTableColumn("time", 0));
    EXPECT_EQ("23:58:00-00:02:00", view->objectValueForTableColumn("time", 1));
    // Channels are shown counting from 1, so channel 2 appears as "3". The size argument 5120
    // appears as "5.00".
    EXPECT_EQ("3", view->objectValueForTableColumn("channel", 0));
    EXPECT_EQ("5.00", view->objectValueForTableColumn("size", 0));
    EXPECT_EQ("Search Result:2", view->findChild<QGroupBox *>("_searchResultBox")->title());
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(view->findChild<QPushButton *>("_searchButton")->isEnabled());
    // No result carries a pFileName pointer.
    for (const auto &f : view->results()) EXPECT_EQ(nullptr, f.pFileName);
    device.Stop();
}

TEST_F(VodView, ResultCells) {
    store->addDevice(Device("Gate", 9000));
    MakeView();
    auto *fake = new wqtest::FakeParser;
    struct Row {
        uint32_t param1;
        _DateTime start, end;
        uint32_t size;
        int channel, type;
        const char *time, *channelText, *sizeText, *typeText;
    };
    // Channel is shown as index + 1 (0 → "1", 15 → "16"). Size is in MiB with two decimals: 1536
    // << 10 bytes → "1.50", and 1023 bytes → "0.00". Type 9 has no label. The row with nParam1 = 1
    // shows its full start date and time instead of a range.
    const Row rows[] = {
        {1, Time(2013, 5, 7, 8, 0, 5), Time(2013, 5, 7, 8, 15, 0), 5u << 20, 0, 1, "2013-05-07-08:00:05", "1", "5.00",
         "Common video"},
        {0, Time(2013, 5, 7, 8, 0, 5), Time(2013, 5, 7, 8, 15, 0), (5u << 20) + 1023, 3, 6, "08:00:05-08:15:00", "4",
         "5.00", "Motion detection video"},
        {0, Time(2013, 5, 7, 23, 58, 0), Time(2013, 5, 8, 0, 2, 0), 1023, 15, 9, "23:58:00-00:02:00", "16", "0.00", ""},
        {0, Time(2013, 5, 7, 1, 2, 3), Time(2013, 5, 7, 4, 5, 6), 1536u << 10, 1, 7, "01:02:03-04:05:06", "2", "1.50",
         "I/O alarm video"},
    };
    for (const Row &r : rows) {
        _VideoFileInfo f{};
        f.nParam1 = r.param1;
        f.StartTime = r.start;
        f.EndTime = r.end;
        f.nFileSize = r.size;
        f.Channel = int16_t(r.channel);
        f.nFileType = int16_t(r.type);
        // Each file is named after its channel, for example "/r/3.h264".
        std::snprintf(f.VideoFileName, sizeof f.VideoFileName, "/r/%d.h264", r.channel);
        fake->QueueVideoFile(f, f.VideoFileName);
    }
    parsers.push_back(fake);
    Search(0, 0, 0);
    ASSERT_EQ(4, view->numberOfRowsInTableView());
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].time, view->objectValueForTableColumn("time", i).toStdString());
        EXPECT_EQ(rows[i].channelText, view->objectValueForTableColumn("channel", i).toStdString());
        EXPECT_EQ(rows[i].sizeText, view->objectValueForTableColumn("size", i).toStdString());
        EXPECT_EQ(rows[i].typeText, view->objectValueForTableColumn("type", i).toStdString());
        EXPECT_EQ(nullptr, view->results()[i].pFileName);
    }
    // The table shows them under the localized headers.
    QAbstractItemModel *model = view->tableView()->model();
    // Column 0 holds the time and column 2 the size.
    EXPECT_EQ("Time", model->headerData(0, Qt::Horizontal).toString());
    EXPECT_EQ("Size(M)", model->headerData(2, Qt::Horizontal).toString());
    // The Qt model gives the same text as objectValueForTableColumn for row 1.
    EXPECT_EQ("08:00:05-08:15:00", model->data(model->index(1, 0)).toString());
}

TEST_F(VodView, AFailedSearchKeepsTheResultsWithTheirDevice) {
    store->addDevice(Device("B", 9002));
    // The device pop-up lists devices newest first, so A is index 0 and takes the first queued
    // parser.
    store->addDevice(Device("A", 9001));   // newest first: A is item 0
    MakeView();
    ASSERT_EQ(2, Combo("_devicesPB")->count());
    EXPECT_EQ("A", Combo("_devicesPB")->itemText(0));
    auto *a = new wqtest::FakeParser;
    _VideoFileInfo f{};
    f.StartTime = Time(2013, 5, 7, 8, 0, 0);
    f.EndTime = Time(2013, 5, 7, 8, 30, 0);
    std::snprintf(f.VideoFileName, sizeof f.VideoFileName, "/a.h264");
    a->QueueVideoFile(f, "/a.h264");
    parsers.push_back(a);
    auto *b = new wqtest::FakeParser;
    // A prepare result of -1 is reported as "Login fail".
    b->SetPrepareResult(-1);   // B refuses the login
    parsers.push_back(b);

    Search(0, 1, 0);
    ASSERT_EQ(1, view->numberOfRowsInTableView());
    // B's search fails. It raises one alert and leaves A's single row and its title unchanged.
    Search(1, 0, 0);
    ASSERT_TRUE(Spin([&] { return !alerts.empty(); }));
    ASSERT_EQ(1u, alerts.size());
    EXPECT_EQ("Search remote record fail: Login fail", alerts[0].informativeText.toStdString());
    ASSERT_EQ(1, view->numberOfRowsInTableView());
    EXPECT_EQ("Search Result:1", view->findChild<QGroupBox *>("_searchResultBox")->title());

    // Nothing selected: no replay.
    view->onPlayback();
    EXPECT_TRUE(posted.empty());
    // REPLAY and a double click both send A's recording with A's dictionary.
    SelectRow(0);
    // The click and the double click each post once, which gives the two notifications checked
    // below.
    view->findChild<QPushButton *>("_playButton")->click();
    emit view->tableView()->doubleClicked(view->tableView()->model()->index(0, 0));
    ASSERT_EQ(2u, posted.size());
    for (const WQNotification &n : posted) {
        ASSERT_TRUE(n.userInfo);
        EXPECT_EQ("A", ParamText(*n.userInfo, kName).value_or(""));
        EXPECT_EQ(9001, ParamInt(*n.userInfo, kPort).value_or(0));
        // The device details carry no channel number. The recording itself goes in the
        // notification's object as a _VideoFileInfo value.
        EXPECT_FALSE(n.userInfo->count(kChannelNumber));
        // any_cast to a pointer gives null if the object holds any other type, so the ASSERT below
        // also checks the type.
        const _VideoFileInfo *record = std::any_cast<_VideoFileInfo>(&n.object);
        ASSERT_NE(nullptr, record);
        EXPECT_STREQ("/a.h264", record->VideoFileName);
        EXPECT_EQ(nullptr, record->pFileName);
    }
}

// Against the JSON device: a day without recordings empties the table and
// says so; a refused login and a device that cannot be reached say why the
// search failed and keep the results shown before.
TEST_F(VodView, NoRecordingsThatDayIsToldApartFromEachFailure) {
    hzxmfake::DeviceOptions o;
    o.password = "1234";
    o.recordings = {hzxmfake::MakeRecording(0, Time(2013, 5, 6, 9, 0, 0), Time(2013, 5, 6, 9, 5, 0), 1024, 0)};
    hzxmfake::FakeDevice device(o);
    ASSERT_TRUE(device.Start());
    // A port nobody listens on: one taken and given back at once.
    int closedPort = 0;
    {
        // The device is started and stopped inside this scope, so its port was free a moment ago
        // and now has no listener.
        hzxmfake::FakeDevice gone(o);
        ASSERT_TRUE(gone.Start());
        closedPort = gone.Port();
        gone.Stop();
    }
    store->addDevice(Device("Closed", closedPort));
    auto wrong = Device("Wrong", device.Port());
    wrong->setPassword(std::string("nope"));
    store->addDevice(wrong);
    store->addDevice(Device("Gate", device.Port()));
    store->addDevice(Device("Seed", 9001));   // newest first: Seed, Gate, Wrong, Closed
    MakeView();

    struct Case {
        int device;   // index in the pop-up
        QDate day;
        QString alert;
        int rows;     // rows after: 1 = the seeded result kept
        const char *title;
    } cases[] = {
        {1, QDate(2013, 5, 7), "No recordings that day.", 0, "Search Result:0"},
        {2, QDate(2013, 5, 6), "Search remote record fail: Invalid password", 1, "Search Result:1"},
        {3, QDate(2013, 5, 6), "Search remote record fail: Network error", 1, "Search Result:1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.alert.toStdString());
        // Each case first seeds one result from a FakeParser, so a row count of 1 afterwards means
        // the old result was kept, and 0 means it was cleared.
        parsers.push_back(OneRecording("/seed.h264"));
        Search(0, 0, 0);
        ASSERT_EQ(1, view->numberOfRowsInTableView());

        auto *parser = new HzxmParser;
        HzxmTimings t;
        t.pollMs = 5;
        // 200 polls of 5 ms allow up to 1 s for the login.
        t.loginPolls = 200;
        parser->SetTimings(t);
        parsers.push_back(parser);
        alerts.clear();
        // Gate has no recording on day 7 and clears the table. Wrong fails its login on the
        // password. Closed cannot be reached, which is reported as a network error.
        Search(c.device, 0, 0, c.day);
        ASSERT_TRUE(Spin([&] { return !alerts.empty(); }));
        ASSERT_EQ(1u, alerts.size());
        EXPECT_EQ(c.alert.toStdString(), alerts[0].informativeText.toStdString());
        EXPECT_EQ(c.rows, view->numberOfRowsInTableView());
        EXPECT_EQ(c.title, view->findChild<QGroupBox *>("_searchResultBox")->title());
    }
    device.Stop();
}

TEST_F(VodView, PopUpsFollowTheStore) {
    store->addDevice(Device("Gate", 9000, 3));
    MakeView();
    // The channel pop-up has one entry per channel of the selected device, named from Channel1.
    EXPECT_EQ(3, Combo("_channelsPB")->count());
    EXPECT_EQ("Channel1", Combo("_channelsPB")->itemText(0));
    // The record-kind pop-up keeps its 5 entries whatever device is chosen.
    EXPECT_EQ(5, Combo("_vodTypePB")->count());
    EXPECT_EQ("MOTION ALARM", Combo("_vodTypePB")->itemText(2));
    EXPECT_FALSE(view->findChild<QPushButton *>("_downloadButton")->isEnabled());
    EXPECT_EQ("REPLAY", view->findChild<QPushButton *>("_playButton")->text());
    store->addDevice(Device("Yard", 9001, 2));
    // The change notice rebuilds the pop-ups. Yard, the newest, becomes index 0, and the channel
    // list shrinks to its 2 channels.
    WQNotificationCenter::defaultCenter().post(WQNotificationName::DeviceDidChannge);
    ASSERT_EQ(2, Combo("_devicesPB")->count());
    EXPECT_EQ("Yard", Combo("_devicesPB")->itemText(0));
    EXPECT_EQ(2, Combo("_channelsPB")->count());
    // With no device there is nothing to search.
    store->delDevice(*Device("Yard", 9001));
    store->delDevice(*Device("Gate", 9000));
    WQNotificationCenter::defaultCenter().post(WQNotificationName::DeviceDidChannge);
    // With the store empty, clicking search starts nothing, and the button stays enabled.
    view->findChild<QPushButton *>("_searchButton")->click();
    EXPECT_FALSE(view->isSearching());
    EXPECT_TRUE(view->findChild<QPushButton *>("_searchButton")->isEnabled());
}

TEST_F(VodView, ADeviceThatDoesNotSearchEndsInTheAlertAndKeepsTheResults) {
    // A live-protocol device stored as if it kept recordings: the JSON login
    // goes unanswered until the (shortened) login wait is over.
    OwspFakeDeviceOptions options;
    options.password = "1234";
    OwspFakeDevice live(options);
    ASSERT_TRUE(live.Start());
    store->addDevice(Device("Live", live.Port()));
    store->addDevice(Device("Gate", 9001));   // item 0
    MakeView();
    parsers.push_back(OneRecording("/gate.h264"));
    auto *json = new HzxmParser;
    HzxmTimings t;
    t.pollMs = 5;
    t.loginPolls = 40;   // 0.2 s
    json->SetTimings(t);
    parsers.push_back(json);

    Search(0, 0, 0);
    ASSERT_EQ(1, view->numberOfRowsInTableView());
    Search(1, 0, 0);
    ASSERT_TRUE(Spin([&] { return !alerts.empty(); }));
    // Only the prefix is checked, because this device may fail in more than one way.
    EXPECT_TRUE(alerts[0].informativeText.startsWith("Search remote record fail: "))
        << alerts[0].informativeText.toStdString();
    EXPECT_EQ(1, view->numberOfRowsInTableView());
    // The results still belong to Gate after the failed search, so a replay would go to Gate.
    EXPECT_EQ("Gate", *view->resultDevice()->name());
    live.Stop();
}

}  // namespace
