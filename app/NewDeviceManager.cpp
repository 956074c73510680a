/*
 * Keeps the device list as a tree: a root whose children are device nodes, each with channel
 * nodes, loaded from and saved to a property-list file. load runs at construction. A file that
 * cannot be used is renamed aside, or, if renaming fails, every later save is refused. Edits
 * change only the in-memory tree. save turns it into exactly channelCount channel dictionaries per
 * device and writes the file atomically.
 */
#include "NewDeviceManager.h"

#include <QString>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "FilePathManager.h"
#include "Localization.h"
#include "WQAlert.h"
#include "TimeText.h"
#include "WQLog.h"

namespace {
std::string ParentFolder(const std::string &path) {
    // For example, "Config/Device.data" gives "Config", and a name with no slash gives ".".
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool Exists(const std::string &path) {
    struct stat st;
    // lstat reports the link itself, so a symlink whose target is gone still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}
}  // namespace

PlistDict PlistFromParams(const DeviceParams &params) {
    PlistDict d;
    for (auto &kv : params) {
        // Integer values stay integers; every other parameter is read as a string.
        if (auto n = std::get_if<int64_t>(&kv.second))
            d[kv.first] = PlistValue(*n);
        else
            d[kv.first] = PlistValue(std::get<std::string>(kv.second));
    }
    return d;
}

DeviceParams ParamsFromPlist(const PlistDict &dict) {
    DeviceParams p;
    for (auto &kv : dict) {
        // Checked in order: text, integer, bool as 1 or 0, then a real truncated toward zero (3.9
        // becomes 3). Dictionaries, arrays and other kinds are skipped.
        if (auto s = kv.second.text())
            p[kv.first] = *s;
        else if (auto n = kv.second.integer())
            p[kv.first] = *n;
        else if (auto b = std::get_if<bool>(&kv.second.value))
            p[kv.first] = static_cast<int64_t>(*b ? 1 : 0);
        else if (auto r = std::get_if<double>(&kv.second.value)) {
            // A real that no integer can hold (a hand-edited file) stays unset
            // instead of being converted out of range.
            if (std::isfinite(*r) && *r > -9.2e18 && *r < 9.2e18) p[kv.first] = static_cast<int64_t>(*r);
        }
    }
    return p;
}

NewDeviceManager &NewDeviceManager::shareMananger() {
    // The lambda runs once, on first use; the store is never deleted, so the reference stays valid
    // for the process.
    static NewDeviceManager *store = [] {
        auto *s = new NewDeviceManager(FilePathManager::deviceFilePath());
        if (!s->loadProblem().empty()) {
            QString text = WQLocalized("The device list could not be read.");
            if (!s->keptAsidePath().empty())
                text += " " + WQLocalized("It was kept as:") + " " + QString::fromStdString(s->keptAsidePath());
            WQAlert::showAlertOnlyMessage(text);
        }
        return s;
    }();
    return *store;
}

NewDeviceManager::NewDeviceManager(std::string filePath) : _filePath(std::move(filePath)) { load(); }

void NewDeviceManager::load() {
    PlistValue root;
    std::string error;
    PropertyList::ReadResult r = PropertyList::readFile(_filePath, root, &error);
    // A file that parses but whose root is not a dictionary is treated as unparsable, so it too is
    // moved aside.
    if (r == PropertyList::ReadResult::Ok && !root.dict()) {
        r = PropertyList::ReadResult::Unparsable;
        error = "root is not a dictionary";
    }
    if (r == PropertyList::ReadResult::Ok) {
        _deviceTreeNode = treeNodeFromDictionary(root.dict());
        return;
    }
    // Every failure starts from an empty root.
    _deviceTreeNode = treeNodeFromDictionary(nullptr);
    // A missing file needs nothing kept aside, and saving stays allowed.
    if (r == PropertyList::ReadResult::Missing) return;

    // The file is there but cannot be used: keep it for the user and start an
    // empty list that will never be written over it.
    const std::string stamp = FileTimeTextOrNow(std::time(nullptr));
    std::string aside = _filePath + ".unreadable-" + stamp;
    // If the stamped name is taken, suffixes -2, -3 and so on are tried, up to -999.
    for (int n = 2; Exists(aside) && n < 1000; ++n) aside = _filePath + ".unreadable-" + stamp + "-" + std::to_string(n);
    if (::rename(_filePath.c_str(), aside.c_str()) == 0) {
        _keptAsidePath = aside;
        _loadProblem = "kept as " + aside + " (" + error + ")";
        WQLog("Device list %s could not be read (%s); kept as %s", _filePath.c_str(), error.c_str(), aside.c_str());
    } else {
        // Set only here, when the file could not be moved aside; it makes every later save return
        // -1.
        _saveBlocked = true;
        _loadProblem = "left in place, not saved over (" + error + "; " + std::strerror(errno) + ")";
        WQLog("Device list %s could not be read (%s) nor moved aside; changes will not be saved",
              _filePath.c_str(), error.c_str());
    }
}

std::shared_ptr<WQTreeNode> NewDeviceManager::treeNodeFromDictionary(const PlistDict *dictionary) {
    auto root = WQTreeNode::make(std::string("root"));
    if (!dictionary) return root;
    auto it = dictionary->find(kDeviceDvr);
    // A missing or non-array kDeviceDvr gives an empty list.
    if (it == dictionary->end() || !it->second.array()) return root;
    for (const PlistValue &deviceValue : *it->second.array()) {
        const PlistDict *deviceDict = deviceValue.dict();
        if (!deviceDict) continue;  // not a device: nothing to show for it
        auto item = std::make_shared<VRQDeviceItem>(ParamsFromPlist(*deviceDict));
        auto deviceNode = WQTreeNode::make(item);
        auto cams = deviceDict->find(kDeviceCam);
        if (cams != deviceDict->end() && cams->second.array()) {
            for (const PlistValue &camValue : *cams->second.array()) {
                const PlistDict *camDict = camValue.dict();
                // A non-dictionary channel entry still gets a default ChannelItem, so later
                // channels keep their positions.
                auto channel = camDict ? std::make_shared<ChannelItem>(ParamsFromPlist(*camDict))
                                       : std::make_shared<ChannelItem>();
                deviceNode->appendChild(WQTreeNode::make(channel));
            }
        }
        root->appendChild(deviceNode);
    }
    return root;
}

PlistDict NewDeviceManager::arrayFromNSTreeNode(const WQTreeNode &root) {
    PlistArray devices;
    for (auto &deviceNode : root.childNodes()) {
        auto item = deviceNode->device();
        // Nodes without a device are left out of the file.
        if (!item) continue;
        PlistDict d = PlistFromParams(item->deviceInformation());
        PlistArray cams;
        const auto &channels = deviceNode->childNodes();
        // Writes exactly channelCount channels. For example, a count of 4 with 2 nodes writes
        // those 2 plus default channels numbered 2 and 3; extra nodes are dropped.
        for (int64_t n = 0; n < item->channelCount(); ++n) {
            std::shared_ptr<ChannelItem> ch;
            if (static_cast<size_t>(n) < channels.size()) ch = channels[static_cast<size_t>(n)]->channel();
            if (!ch) ch = std::make_shared<ChannelItem>(std::string(), n);
            cams.push_back(PlistValue(PlistFromParams(ch->channelInformation())));
        }
        d[kDeviceCam] = PlistValue(std::move(cams));
        devices.push_back(PlistValue(std::move(d)));
    }
    return PlistDict{{kDeviceDvr, PlistValue(std::move(devices))}};
}

int NewDeviceManager::addDevice(const std::shared_ptr<VRQDeviceItem> &item) {
    auto node = WQTreeNode::make(item);
    // New devices get channels numbered 0 to channelCount-1, all with empty names.
    for (int64_t n = 0; n < item->channelCount(); ++n)
        node->appendChild(WQTreeNode::make(std::make_shared<ChannelItem>(std::string(), n)));
    // Inserted at index 0, so the newest device comes first.
    _deviceTreeNode->insertChild(0, node);
    return 1;
}

int NewDeviceManager::editDevice(const std::shared_ptr<VRQDeviceItem> &newItem, const VRQDeviceItem &oldItem) {
    const auto &children = _deviceTreeNode->childNodes();
    size_t index = 0;
    for (; index < children.size(); ++index) {
        auto item = children[index]->device();
        // The first device equal to oldItem is the one replaced.
        if (item && item->isEqualTo(oldItem)) break;
    }
    if (index == children.size()) return -1;

    auto oldNode = children[index];
    const int64_t newCount = newItem->channelCount();
    auto node = WQTreeNode::make(newItem);
    // Channels whose numbers survive keep their nodes (and names).
    std::vector<std::shared_ptr<WQTreeNode>> kept(oldNode->childNodes().begin(), oldNode->childNodes().end());
    // For example, 8 old channels with a new count of 4 keeps the first 4; a new count of 10 keeps
    // all 8 and adds channels 8 and 9.
    for (auto &channelNode : kept) {
        if (static_cast<int64_t>(node->childNodes().size()) >= newCount) break;
        node->appendChild(channelNode);
    }
    // New channels continue from the number of channels already there, so that
    // a list shorter than its count (a hand-edited file) keeps position = number.
    for (int64_t n = static_cast<int64_t>(node->childNodes().size()); n < newCount; ++n)
        node->appendChild(WQTreeNode::make(std::make_shared<ChannelItem>(std::string(), n)));
    // Replaced in place, so the device keeps its position in the list.
    _deviceTreeNode->replaceChild(index, node);
    return 1;
}

int NewDeviceManager::delDevice(const VRQDeviceItem &item) {
    int removed = 0;
    // Walks backwards so that removing index i does not shift entries not yet visited. Every equal
    // device is removed, and 1 is returned if there was any.
    for (size_t i = _deviceTreeNode->childNodes().size(); i-- > 0;) {
        auto device = _deviceTreeNode->childNodes()[i]->device();
        if (device && device->isEqualTo(item)) {
            _deviceTreeNode->removeChild(i);
            removed = 1;
        }
    }
    return removed;
}

std::vector<std::shared_ptr<VRQDeviceItem>> NewDeviceManager::devices() const {
    std::vector<std::shared_ptr<VRQDeviceItem>> list;
    for (auto &node : _deviceTreeNode->childNodes())
        if (auto item = node->device()) list.push_back(item);
    return list;
}

// Counts every child, including nodes without a device, which devices() skips.
int NewDeviceManager::count() const { return static_cast<int>(_deviceTreeNode->childNodes().size()); }

int NewDeviceManager::save() {
    if (_saveBlocked) {
        WQLog("Device list not saved: the unreadable file at %s is kept", _filePath.c_str());
        return -1;
    }
    // The parent folder is created only when the file is absent.
    if (!Exists(_filePath)) FilePathManager::createFolder(ParentFolder(_filePath));
    std::string error;
    std::string text = PropertyList::serialize(PlistValue(arrayFromNSTreeNode(*_deviceTreeNode)));
    // Returns -1 when writing fails.
    if (!PropertyList::writeFileAtomically(_filePath, text, &error)) {
        WQLog("Device list not saved to %s: %s", _filePath.c_str(), error.c_str());
        return -1;
    }
    return 1;
}
