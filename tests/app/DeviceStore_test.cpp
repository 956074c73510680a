// The device store and its file: a real XML property list that Python's
// plistlib reads, newest device first, written atomically with mode 0600; an
// unusable file is kept aside, never overwritten.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>

#include "AppTestEnv.h"
#include "FilePathManager.h"
#include "NewDeviceManager.h"
#include "TestFiles.h"

namespace {
// Creates a per-test folder under the test home with mode 0700, so tests never share a store file.
// The mkdir result is not checked, so a folder left from an earlier run is reused as it is.
std::string FreshFolder(const std::string &name) {
    std::string dir = apptest::TempHome() + "/store-" + name;
    ::mkdir(dir.c_str(), 0700);
    return dir;
}

// Reads the whole file in binary mode, so the kept-aside checks can compare its bytes exactly with
// what was planted.
std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Truncates and writes the text unchanged; used to plant broken store files.
void WriteAll(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The user is always "admin" and the password defaults to "secret"; the plistlib output checked
// below depends on both.
std::shared_ptr<VRQDeviceItem> Device(const std::string &name, const std::string &address, int64_t port,
                                      int64_t channels, const std::string &password = "secret") {
    auto item = std::make_shared<VRQDeviceItem>();
    item->setName(name);
    item->setAddress(address);
    item->setPort(port);
    item->setUser("admin");
    item->setPassword(password);
    item->setNumChannel(channels);
    return item;
}

// Gives "number:name" for each channel in tree order, so one comparison checks numbers, names and
// positions, e.g. {"0:", "1:Gate", "2:"}.
std::vector<std::string> ChannelNames(const WQTreeNode &deviceNode) {
    std::vector<std::string> names;
    for (auto &c : deviceNode.childNodes())
        names.push_back(std::to_string(c->channel()->channelNumber()) + ":" + c->channel()->channelName());
    return names;
}
}  // namespace

// With no file at the path, the store has no devices, a root node named "root" and no load
// problem. Saving creates the missing folders and writes the kDeviceDvr key even with nothing in
// it.
TEST(DeviceStore, NoFileGivesAnEmptyRootAndSaveCreatesTheFolders) {
    // Neither "deep" nor "Config" exists yet; save must create both.
    const std::string path = FreshFolder("empty") + "/deep/Config/Device.data";
    NewDeviceManager store(path);
    EXPECT_EQ(store.count(), 0);
    EXPECT_EQ(std::get<std::string>(store.deviceTreeNode()->representedObject()), "root");
    EXPECT_TRUE(store.loadProblem().empty());
    EXPECT_EQ(store.save(), 1);
    EXPECT_NE(ReadAll(path).find("<key>kDeviceDvr</key>"), std::string::npos);
}

TEST(DeviceStore, AddingAThenBWritesBThenAThatPlistlibReadsWithTheKeysAndChannels) {
    const std::string dir = FreshFolder("ab");
    const std::string path = dir + "/Device.data";
    NewDeviceManager store(path);
    // The name and password carry &, <, > and ", so the plistlib round trip checks that they are
    // escaped and read back unchanged.
    EXPECT_EQ(store.addDevice(Device("A & <1>", "10.0.0.1", 8000, 2, "p\"w<&>")), 1);
    EXPECT_EQ(store.addDevice(Device("B", "cam.example", 34567, 3)), 1);
    EXPECT_EQ(store.count(), 2);
    // The newest device comes first: B was added last and is at index 0.
    EXPECT_EQ(*store.devices()[0]->name(), "B");
    // Tree child 0 is B, so B's channel 1 becomes "Gate"; the Python output shows (1, 'Gate')
    // under B.
    store.deviceTreeNode()->childNodes()[0]->childNodes()[1]->channel()->setChannelName("Gate");
    ASSERT_EQ(store.save(), 1);

    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The atomic write leaves only the final file in the folder.
    EXPECT_EQ(wqtest::ListFolder(dir), std::vector<std::string>{"Device.data"});  // no temporary left

    int status = -1;
    // Python's plistlib checks that kDeviceDvr is the only top-level key. It prints each device's
    // fields, sorted keys and channel pairs, in file order.
    std::string out = apptest::Python(
        "import plistlib\n"
        "d = plistlib.load(open('" + path + "', 'rb'))\n"
        "assert list(d.keys()) == ['kDeviceDvr'], d.keys()\n"
        "for dev in d['kDeviceDvr']:\n"
        "    print(dev['kName'], '|', dev['kAddress'], dev['kPort'], dev['kUserName'], dev['kPassword'],\n"
        "          dev['kMaxChannelNumber'], sorted(dev.keys()))\n"
        "    print([(c['kCamNumber'], c['kCamName']) for c in dev['kDeviceCam']])\n",
        &status);
    EXPECT_EQ(status, 0) << out;
    // kStreamType and kSettingPort are missing from the first save because the added items never
    // set them.
    const std::string keys =
        "['kAddress', 'kDeviceCam', 'kMaxChannelNumber', 'kName', 'kPassword', 'kPort', 'kUserName']";
    EXPECT_EQ(out,
              "B | cam.example 34567 admin secret 3 " + keys + "\n"
              "[(0, ''), (1, 'Gate'), (2, '')]\n"
              "A & <1> | 10.0.0.1 8000 admin p\"w<&> 2 " + keys + "\n"
              "[(0, ''), (1, '')]\n");

    // Read back: same order and names; stream type 1 and setting port 0 now set.
    NewDeviceManager again(path);
    ASSERT_EQ(again.count(), 2);
    auto b = again.devices()[0];
    EXPECT_EQ(*b->name(), "B");
    EXPECT_EQ(*b->streamType(), 1);
    EXPECT_EQ(*b->settingPort(), 0);
    EXPECT_EQ(*again.devices()[1]->password(), "p\"w<&>");
    EXPECT_EQ(ChannelNames(*again.deviceTreeNode()->childNodes()[0]),
              (std::vector<std::string>{"0:", "1:Gate", "2:"}));
    // This second save writes kStreamType and kSettingPort, which the load set to 1 and 0.
    ASSERT_EQ(again.save(), 1);
    out = apptest::Python("import plistlib\n"
                          "d = plistlib.load(open('" + path + "', 'rb'))\n"
                          "print(d['kDeviceDvr'][0]['kStreamType'], d['kDeviceDvr'][0]['kSettingPort'])\n");
    EXPECT_EQ(out, "1 0\n");
}

// X has a count of 4 but names only two channels, and asks for stream type 5. Y has neither a
// count nor channels.
TEST(DeviceStore, AFileWrittenByPlistlibIsReadIncludingChannelListsThatDisagreeWithTheCount) {
    const std::string path = FreshFolder("py") + "/Device.data";
    int status = -1;
    std::string out = apptest::Python(
        "import plistlib\n"
        "d = {'kDeviceDvr': [\n"
        "  {'kName': 'X', 'kAddress': '1.2.3.4', 'kPort': 80, 'kMaxChannelNumber': 4, 'kStreamType': 5,\n"
        "   'kDeviceCam': [{'kCamName': 'front', 'kCamNumber': 0}, {'kCamName': 'back', 'kCamNumber': 1}]},\n"
        "  {'kName': 'Y', 'kAddress': 'y', 'kPort': 81}]}\n"
        "plistlib.dump(d, open('" + path + "', 'wb'))\n",
        &status);
    ASSERT_EQ(status, 0) << out;
    NewDeviceManager store(path);
    ASSERT_EQ(store.count(), 2);
    // The file asks for 5, but the loaded item has 1.
    EXPECT_EQ(*store.devices()[0]->streamType(), 1);  // never taken from the dictionary
    EXPECT_EQ(store.deviceTreeNode()->childNodes()[0]->childNodes().size(), 2u);  // loaded as it is
    EXPECT_FALSE(store.devices()[1]->numChannel().has_value());

    // The next save writes exactly the channel count; no count writes no channels.
    ASSERT_EQ(store.save(), 1);
    out = apptest::Python("import plistlib\n"
                          "d = plistlib.load(open('" + path + "', 'rb'))['kDeviceDvr']\n"
                          "print([c['kCamName'] for c in d[0]['kDeviceCam']], d[1]['kDeviceCam'])\n");
    // X's count of 4 gives its two named channels plus two with empty names. Y has no count, so it
    // gets an empty list.
    EXPECT_EQ(out, "['front', 'back', '', ''] []\n");

    // Editing the short list up keeps positions equal to channel numbers.
    auto x = store.devices()[0];
    // Raising the count to 5 keeps 0:front and 1:back and fills in numbers 2 to 4.
    ASSERT_EQ(store.editDevice(Device("X", "1.2.3.4", 80, 5), *x), 1);
    EXPECT_EQ(ChannelNames(*store.deviceTreeNode()->childNodes()[0]),
              (std::vector<std::string>{"0:front", "1:back", "2:", "3:", "4:"}));
}

TEST(DeviceStore, EditKeepsChannelNamesWhereTheNumbersSurviveAndTheListPosition) {
    NewDeviceManager store(FreshFolder("edit") + "/Device.data");
    store.addDevice(Device("Other", "9.9.9.9", 1, 1));
    store.addDevice(Device("D", "10.0.0.2", 8000, 4));
    store.addDevice(Device("Newest", "9.9.9.8", 1, 1));
    // Newest first gives Newest, D, Other, so index 1 is D.
    auto node = store.deviceTreeNode()->childNodes()[1];
    for (int i = 0; i < 4; ++i) node->childNodes()[i]->channel()->setChannelName("c" + std::to_string(i));

    auto six = Device("D2", "10.0.0.2", 8000, 6);
    // Going from 4 to 6 channels keeps c0 to c3, adds empty 4 and 5, and D stays at position 1.
    EXPECT_EQ(store.editDevice(six, *node->device()), 1);
    auto edited = store.deviceTreeNode()->childNodes()[1];
    EXPECT_EQ(*edited->device()->name(), "D2");
    EXPECT_EQ(ChannelNames(*edited), (std::vector<std::string>{"0:c0", "1:c1", "2:c2", "3:c3", "4:", "5:"}));

    // The second edit finds the device by `six`, the item given to the first edit. Shrinking 6 to
    // 2 drops the names of channels 2 to 5.
    EXPECT_EQ(store.editDevice(Device("D3", "10.0.0.2", 8000, 2), *six), 1);
    EXPECT_EQ(ChannelNames(*store.deviceTreeNode()->childNodes()[1]), (std::vector<std::string>{"0:c0", "1:c1"}));
    // Edits replace a device in place, so the count stays 3.
    EXPECT_EQ(store.count(), 3);

    // The old item (name "D") is no longer in the store.
    EXPECT_EQ(store.editDevice(Device("E", "x", 1, 1), *Device("D", "10.0.0.2", 8000, 4)), -1);
}

TEST(DeviceStore, DeleteRemovesEverySameDeviceWhateverItsPassword) {
    NewDeviceManager store(FreshFolder("del") + "/Device.data");
    store.addDevice(Device("A", "h", 1, 1, "one"));
    store.addDevice(Device("Keep", "h", 1, 1));
    store.addDevice(Device("A", "h", 1, 2, "two"));
    store.addDevice(Device("A", "h", 2, 1));  // another port: another device
    // Both "A" at h:1 are removed even though the password and channel count differ. "Keep" has
    // the same address and port but another name, and "A" on port 2 has another port, so both
    // stay.
    EXPECT_EQ(store.delDevice(*Device("A", "h", 1, 9, "three")), 1);
    ASSERT_EQ(store.count(), 2);
    // A on port 2 was added after Keep, so it is first among the two left.
    EXPECT_EQ(*store.devices()[0]->port(), 2);
    EXPECT_EQ(*store.devices()[1]->name(), "Keep");
    // Nothing matches any more, so the result is 0.
    EXPECT_EQ(store.delDevice(*Device("A", "h", 1, 1)), 0);
}

TEST(DeviceStore, AnUnparsableFileIsKeptAsideReportedAndNeverOverwritten) {
    const std::string dir = FreshFolder("bad");
    const std::string path = dir + "/Device.data";
    // A cut-short plist, text that is no plist at all, and a valid plist whose root is an array.
    const std::vector<std::string> broken = {
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>kDeviceDvr</key><array><dict>",  // cut short
        "not a property list at all",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",  // root is no dictionary
    };
    // Every round uses the same path and unlinks it at the end, so each round starts with only its
    // own broken file there.
    for (size_t i = 0; i < broken.size(); ++i) {
        SCOPED_TRACE(i);
        WriteAll(path, broken[i]);
        NewDeviceManager store(path);
        EXPECT_EQ(store.count(), 0);
        ASSERT_FALSE(store.loadProblem().empty());
        ASSERT_FALSE(store.keptAsidePath().empty());
        // A prefix check: the kept file is named after the store path plus ".unreadable-".
        EXPECT_EQ(store.keptAsidePath().rfind(path + ".unreadable-", 0), 0u);
        EXPECT_EQ(ReadAll(store.keptAsidePath()), broken[i]);

        store.addDevice(Device("New", "h", 1, 1));
        // The save writes a new file at the store path and leaves the kept-aside copy as it was.
        EXPECT_EQ(store.save(), 1);
        EXPECT_EQ(ReadAll(store.keptAsidePath()), broken[i]);  // still there, untouched
        NewDeviceManager reread(path);
        EXPECT_EQ(reread.count(), 1);
        ::unlink(path.c_str());
    }
    // The store path is unlinked every round, so only the kept files remain; three names means no
    // round overwrote another round's kept file.
    EXPECT_EQ(wqtest::ListFolder(dir).size(), broken.size());  // one kept file per broken one
}

TEST(DeviceStore, ParameterDictionaryLeavesUnsetKeysOutAndNeverShowsThePassword) {
    auto item = Device("A", "h", 554, 4, "hunter2");
    DeviceParams p = item->deviceInformation();
    // Only the fields Device set are present; the setting port, stream type and kChannelNumber are
    // left out, not written as defaults.
    EXPECT_EQ(p.size(), 6u);
    EXPECT_EQ(p.count(kSettingPort), 0u);
    EXPECT_EQ(p.count(kStreamType), 0u);
    EXPECT_EQ(p.count(kChannelNumber), 0u);
    EXPECT_EQ(ParamInt(p, kPort), 554);
    // The dictionary does carry the password, even though the description must not (checked
    // below).
    EXPECT_EQ(ParamText(p, kPassword), "hunter2");

    p[kStreamType] = int64_t{5};
    p[kSettingPort] = int64_t{9000};
    // Building from a dictionary ignores the given 5 and 9000 and sets 1 and 0. isEqualTo still
    // holds against the original item, which has neither field set.
    VRQDeviceItem fromDict(p);
    EXPECT_EQ(*fromDict.streamType(), 1);
    EXPECT_EQ(*fromDict.settingPort(), 0);
    EXPECT_TRUE(fromDict.isEqualTo(*item));
    EXPECT_EQ(fromDict.description().find("hunter2"), std::string::npos);

    // The same dictionary as the player takes it, and back.
    WQParams forPlayer(item->deviceInformation());
    EXPECT_EQ(forPlayer.number(kPort), 554);
    EXPECT_EQ(forPlayer.text(kAddress), "h");
    EXPECT_EQ(forPlayer.items(), item->deviceInformation());

    // A channel's description is "number:name", e.g. 3 and "Door" give "3:Door".
    ChannelItem channel(DeviceParams{{kCamName, "Door"}, {kCamNumber, int64_t{3}}});
    EXPECT_EQ(channel.description(), "3:Door");
    EXPECT_EQ(ParamText(channel.channelInformation(), kCamName), "Door");
}

// The application's store tells the user when it had to put the file aside.
TEST(DeviceStore, TheSharedStoreReportsAFileKeptAside) {
    apptest::App();
    ConfigParamTool::setAppName("StoreShared");
    const std::string path = FilePathManager::deviceFilePath();
    ASSERT_TRUE(FilePathManager::createFolder(path.substr(0, path.rfind('/'))));
    // A truncated plist is planted at the shared store's path before the shared store is asked
    // for.
    WriteAll(path, "<plist><dict><key>kDeviceDvr</key>");
    std::vector<WQAlertRequest> alerts;
    // Alerts are captured instead of shown; returning 0 answers each one.
    WQAlert::setHook([&](const WQAlertRequest &r) {
        alerts.push_back(r);
        return 0;
    });
    NewDeviceManager &store = NewDeviceManager::shareMananger();
    EXPECT_EQ(&store, &NewDeviceManager::shareMananger());
    EXPECT_EQ(store.filePath(), path);
    // The alert is only checked after events are processed, so it may be posted rather than shown
    // during construction.
    apptest::ProcessEvents();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_TRUE(alerts[0].informativeText.contains("could not be read"));
    EXPECT_TRUE(alerts[0].informativeText.contains(QString::fromStdString(store.keptAsidePath())));
    EXPECT_EQ(ReadAll(store.keptAsidePath()), "<plist><dict><key>kDeviceDvr</key>");
    // Replaces the hook because the one above refers to `alerts`, which ends with this test.
    WQAlert::setHook([](const WQAlertRequest &) { return 0; });
}

// A channel count from a hand-edited (or older) file is not trusted to size
// the channel list: a count in the billions saves at once with the most
// channels a device can have, and the channels the file named keep their names.
TEST(DeviceStore, AHugeChannelCountInTheFileIsBoundedWhenSavedAndEdited) {
    const std::string path = FreshFolder("huge") + "/Device.data";
    int status = -1;
    std::string out = apptest::Python(
        "import plistlib\n"
        "d = {'kDeviceDvr': [\n"
        "  {'kName': 'H', 'kAddress': 'h', 'kPort': 80, 'kMaxChannelNumber': 2**40,\n"
        "   'kDeviceCam': [{'kCamName': 'front', 'kCamNumber': 0}]},\n"
        "  {'kName': 'N', 'kAddress': 'n', 'kPort': 81, 'kMaxChannelNumber': -7}]}\n"
        "plistlib.dump(d, open('" + path + "', 'wb'))\n",
        &status);
    ASSERT_EQ(status, 0) << out;
    NewDeviceManager store(path);
    ASSERT_EQ(store.count(), 2);
    // 2**40 is bounded to kDeviceChannelLimit, and -7 gives 0 channels.
    EXPECT_EQ(store.devices()[0]->channelCount(), kDeviceChannelLimit);
    EXPECT_EQ(store.devices()[1]->channelCount(), 0);
    ASSERT_EQ(store.save(), 1);
    out = apptest::Python("import plistlib\n"
                          "d = plistlib.load(open('" + path + "', 'rb'))['kDeviceDvr']\n"
                          "c = d[0]['kDeviceCam']\n"
                          "print(len(c), c[0]['kCamName'], c[-1]['kCamNumber'], d[1]['kDeviceCam'])\n");
    // The save writes 256 channels, numbered 0 to 255, with "front" kept at 0. N, with 0 channels,
    // writes an empty list.
    EXPECT_EQ(out, "256 front 255 []\n");

    auto huge = store.devices()[0];
    auto wider = Device("H", "h", 80, 1);
    // 2**50 asked for in an edit also ends at 256 channels.
    wider->setNumChannel(int64_t{1} << 50);
    ASSERT_EQ(store.editDevice(wider, *huge), 1);
    EXPECT_EQ(store.deviceTreeNode()->childNodes()[0]->childNodes().size(), 256u);
    store.addDevice(Device("A", "a", 1, 1));
    // A huge count set directly on a stored item is still bounded when saved, so the save
    // succeeds.
    store.devices()[0]->setNumChannel(int64_t{1} << 40);
    EXPECT_EQ(store.save(), 1);
}

// Numbers written as reals by another editor are taken when an integer can
// hold them; one that cannot (huge, infinite, not a number) leaves its key unset.
TEST(DeviceStore, RealNumbersInTheFileBecomeIntegersOnlyWhenTheyFit) {
    // 554.0 fits an integer; 1e300, minus infinity and NaN do not.
    const PlistDict dict = {{kPort, PlistValue(554.0)},
                            {kMaxChannelNumber, PlistValue(1e300)},
                            {kSettingPort, PlistValue(-std::numeric_limits<double>::infinity())},
                            {kStreamType, PlistValue(std::numeric_limits<double>::quiet_NaN())},
                            {kName, PlistValue("R")}};
    const DeviceParams p = ParamsFromPlist(dict);
    EXPECT_EQ(ParamInt(p, kPort), 554);
    EXPECT_EQ(p.count(kMaxChannelNumber), 0u);
    EXPECT_EQ(p.count(kSettingPort), 0u);
    EXPECT_EQ(p.count(kStreamType), 0u);
    EXPECT_EQ(ParamText(p, kName), "R");
    // With the count key unset, the item has 0 channels.
    EXPECT_EQ(VRQDeviceItem(p).channelCount(), 0);
}
