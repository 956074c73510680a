#pragma once
// The device store: the process-wide list of devices and their channels, kept
// in "Config/Device.data" (an XML property list: {"kDeviceDvr": [device
// dictionaries, newest first, each with "kDeviceCam": [channel dictionaries]]}).
//
// Saving writes a temporary file (mode 0600) and renames it over the old one.
// A file that exists but cannot be read or parsed is renamed aside (suffix
// ".unreadable-<date>-<time>") and reported, never overwritten; if it cannot
// even be moved aside, save() refuses to write.
//
// GUI thread only. The store does not save by itself: callers save() after
// each change.
#include <memory>
#include <string>
#include <vector>

#include "PropertyList.h"
#include "VRQDeviceItem.h"

constexpr char kDeviceDvr[] = "kDeviceDvr";
constexpr char kDeviceCam[] = "kDeviceCam";

class NewDeviceManager {
public:
    // The application's store, read from FilePathManager::deviceFilePath() on
    // first use. A file kept aside is reported in a one-button alert.
    static NewDeviceManager &shareMananger();

    // A store over any file (tests, tools); reads it at once.
    explicit NewDeviceManager(std::string filePath);

    std::shared_ptr<WQTreeNode> deviceTreeNode() const { return _deviceTreeNode; }
    void setDeviceTreeNode(std::shared_ptr<WQTreeNode> root) { _deviceTreeNode = std::move(root); }

    int addDevice(const std::shared_ptr<VRQDeviceItem> &item);  // 1
    // 1, or -1 when no device is the old one.
    int editDevice(const std::shared_ptr<VRQDeviceItem> &newItem, const VRQDeviceItem &oldItem);
    int delDevice(const VRQDeviceItem &item);  // 1 when removed, else 0
    std::vector<std::shared_ptr<VRQDeviceItem>> devices() const;
    int count() const;
    int save();  // 1, or -1 on failure

    static std::shared_ptr<WQTreeNode> treeNodeFromDictionary(const PlistDict *dictionary);
    static PlistDict arrayFromNSTreeNode(const WQTreeNode &root);

    const std::string &filePath() const { return _filePath; }
    // Non-empty when the file found at start could not be used: where it was
    // put (or why it was left in place).
    const std::string &loadProblem() const { return _loadProblem; }
    const std::string &keptAsidePath() const { return _keptAsidePath; }

private:
    void load();

    std::string _filePath;
    std::shared_ptr<WQTreeNode> _deviceTreeNode;
    std::string _loadProblem;
    std::string _keptAsidePath;
    bool _saveBlocked = false;
};

// Conversions between the parameter-dictionary type and property-list values.
PlistDict PlistFromParams(const DeviceParams &params);
DeviceParams ParamsFromPlist(const PlistDict &dict);
