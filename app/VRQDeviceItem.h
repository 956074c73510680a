#pragma once
// A device of the device list (VRQDeviceItem), one of its channels
// (ChannelItem) and the tree that holds them (WQTreeNode: a root whose
// represented object is the text "root", device nodes below it, channel
// nodes below each device).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "DeviceParams.h"

// The most channels a device can have: the device sheet accepts no more, and
// the store makes and writes no more channel nodes than this for a count read
// from a file (a hand-edited count in the billions must not hang a save).
constexpr int64_t kDeviceChannelLimit = 256;

class VRQDeviceItem {
public:
    VRQDeviceItem() = default;
    // From a parameter dictionary: "kName", "kAddress", "kPort", "kUserName",
    // "kPassword", "kMaxChannelNumber"; stream type becomes 1 and setting port
    // 0 whatever the dictionary holds.
    explicit VRQDeviceItem(const DeviceParams &dictionary);

    // The parameter dictionary; unset fields are left out. Holds the password:
    // never log it.
    DeviceParams deviceInformation() const;
    // Same device: equal name, address and port.
    bool isEqualTo(const VRQDeviceItem &other) const;
    // One line for diagnostics; the password is masked.
    std::string description() const;
    std::shared_ptr<VRQDeviceItem> copy() const { return std::make_shared<VRQDeviceItem>(*this); }

    const std::optional<std::string> &name() const { return _name; }
    void setName(std::optional<std::string> v) { _name = std::move(v); }
    const std::optional<std::string> &note() const { return _note; }
    void setNote(std::optional<std::string> v) { _note = std::move(v); }
    const std::optional<std::string> &address() const { return _address; }
    void setAddress(std::optional<std::string> v) { _address = std::move(v); }
    const std::optional<int64_t> &port() const { return _port; }
    void setPort(std::optional<int64_t> v) { _port = v; }
    const std::optional<std::string> &user() const { return _user; }
    void setUser(std::optional<std::string> v) { _user = std::move(v); }
    const std::optional<std::string> &password() const { return _password; }
    void setPassword(std::optional<std::string> v) { _password = std::move(v); }
    const std::optional<int64_t> &numChannel() const { return _numChannel; }
    void setNumChannel(std::optional<int64_t> v) { _numChannel = v; }
    const std::optional<int64_t> &streamType() const { return _streamType; }
    void setStreamType(std::optional<int64_t> v) { _streamType = v; }
    const std::optional<int64_t> &settingPort() const { return _settingPort; }
    void setSettingPort(std::optional<int64_t> v) { _settingPort = v; }
    const std::optional<int64_t> &index() const { return _index; }
    void setIndex(std::optional<int64_t> v) { _index = v; }

    // The channel count as the store uses it: unset counts as 0, negative too,
    // and no more than kDeviceChannelLimit.
    int64_t channelCount() const {
        if (!_numChannel || *_numChannel <= 0) return 0;
        return *_numChannel < kDeviceChannelLimit ? *_numChannel : kDeviceChannelLimit;
    }

private:
    std::optional<std::string> _name;
    std::optional<std::string> _note;
    std::optional<std::string> _address;
    std::optional<int64_t> _port;
    std::optional<std::string> _user;
    std::optional<std::string> _password;
    std::optional<int64_t> _numChannel;
    std::optional<int64_t> _streamType;
    std::optional<int64_t> _settingPort;
    std::optional<int64_t> _index;
};

// Keys of a channel dictionary.
constexpr char kCamName[] = "kCamName";
constexpr char kCamNumber[] = "kCamNumber";

class ChannelItem {
public:
    ChannelItem() = default;
    ChannelItem(std::string name, int64_t number) : _channelName(std::move(name)), _channelNumber(number) {}
    // "kCamName" and "kCamNumber".
    explicit ChannelItem(const DeviceParams &dictionary);

    DeviceParams channelInformation() const;
    std::string description() const;  // "<number>:<name>"

    // Safe from several threads.
    std::string channelName() const;
    void setChannelName(const std::string &name);
    int64_t channelNumber() const;
    void setChannelNumber(int64_t number);

private:
    mutable std::mutex _lock;
    std::string _channelName;
    int64_t _channelNumber = 0;
};

class WQTreeNode {
public:
    using Object = std::variant<std::string, std::shared_ptr<VRQDeviceItem>, std::shared_ptr<ChannelItem>>;

    explicit WQTreeNode(Object object) : _object(std::move(object)) {}
    static std::shared_ptr<WQTreeNode> make(Object object) { return std::make_shared<WQTreeNode>(std::move(object)); }

    const Object &representedObject() const { return _object; }
    std::shared_ptr<VRQDeviceItem> device() const;
    std::shared_ptr<ChannelItem> channel() const;

    const std::vector<std::shared_ptr<WQTreeNode>> &childNodes() const { return _children; }
    WQTreeNode *parentNode() const { return _parent; }
    void appendChild(const std::shared_ptr<WQTreeNode> &child);
    void insertChild(size_t index, const std::shared_ptr<WQTreeNode> &child);
    void replaceChild(size_t index, const std::shared_ptr<WQTreeNode> &child);
    void removeChild(size_t index);
    // Index among its parent's children, or -1.
    int indexInParent() const;

private:
    Object _object;
    std::vector<std::shared_ptr<WQTreeNode>> _children;
    WQTreeNode *_parent = nullptr;  // the parent owns its children
};
