/*
 * Implements the device record, its channel record and the tree that holds them. A device is built
 * from a parameter dictionary and turned back into one by deviceInformation(), which writes only
 * the fields that are set and never writes note or index. Every channel accessor takes the
 * channel's mutex. A tree node owns its children through shared pointers and keeps a raw pointer
 * back to its parent.
 */
#include "VRQDeviceItem.h"

VRQDeviceItem::VRQDeviceItem(const DeviceParams &d) {
    _name = ParamText(d, kName);
    _address = ParamText(d, kAddress);
    _port = ParamInt(d, kPort);
    _user = ParamText(d, kUserName);
    _password = ParamText(d, kPassword);
    _numChannel = ParamInt(d, kMaxChannelNumber);
    // Set whatever the dictionary holds, so deviceInformation() always writes both fields.
    _streamType = 1;
    _settingPort = 0;
}

DeviceParams VRQDeviceItem::deviceInformation() const {
    DeviceParams d;
    if (_name) d[kName] = *_name;
    if (_address) d[kAddress] = *_address;
    if (_port) d[kPort] = *_port;
    if (_user) d[kUserName] = *_user;
    if (_password) d[kPassword] = *_password;
    if (_numChannel) d[kMaxChannelNumber] = *_numChannel;
    // Tests presence, not value, so the constructor's setting port of 0 is still written.
    if (_settingPort) d[kSettingPort] = *_settingPort;
    if (_streamType) d[kStreamType] = *_streamType;
    return d;
}

bool VRQDeviceItem::isEqualTo(const VRQDeviceItem &other) const {
    // Compares optionals, so two unset names count as equal. User, password and channel count take
    // no part.
    return _name == other._name && _address == other._address && _port == other._port;
}

std::string VRQDeviceItem::description() const {
    auto text = [](const std::optional<std::string> &v) { return v ? *v : std::string("(null)"); };
    auto num = [](const std::optional<int64_t> &v) { return v ? std::to_string(*v) : std::string("(null)"); };
    return "name = " + text(_name) + ", address = " + text(_address) + ", port = " + num(_port) +
           ", user = " + text(_user) + ", password = " + (_password ? "******" : "(null)") +
           ", note = " + text(_note) + ",numChannel = " + num(_numChannel) + ",streamType = " + num(_streamType) +
           ",settingPort = " + num(_settingPort);
}

ChannelItem::ChannelItem(const DeviceParams &d) {
    // A missing name becomes "", and a missing number becomes 0.
    _channelName = ParamText(d, kCamName).value_or(std::string());
    _channelNumber = ParamInt(d, kCamNumber).value_or(0);
}

DeviceParams ChannelItem::channelInformation() const {
    std::lock_guard<std::mutex> guard(_lock);
    return DeviceParams{{kCamName, _channelName}, {kCamNumber, _channelNumber}};
}

std::string ChannelItem::description() const {
    std::lock_guard<std::mutex> guard(_lock);
    return std::to_string(_channelNumber) + ":" + _channelName;
}

std::string ChannelItem::channelName() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _channelName;
}

void ChannelItem::setChannelName(const std::string &name) {
    std::lock_guard<std::mutex> guard(_lock);
    _channelName = name;
}

int64_t ChannelItem::channelNumber() const {
    std::lock_guard<std::mutex> guard(_lock);
    return _channelNumber;
}

void ChannelItem::setChannelNumber(int64_t number) {
    std::lock_guard<std::mutex> guard(_lock);
    _channelNumber = number;
}

std::shared_ptr<VRQDeviceItem> WQTreeNode::device() const {
    auto p = std::get_if<std::shared_ptr<VRQDeviceItem>>(&_object);
    return p ? *p : nullptr;
}

std::shared_ptr<ChannelItem> WQTreeNode::channel() const {
    auto p = std::get_if<std::shared_ptr<ChannelItem>>(&_object);
    return p ? *p : nullptr;
}

void WQTreeNode::appendChild(const std::shared_ptr<WQTreeNode> &child) { insertChild(_children.size(), child); }

void WQTreeNode::insertChild(size_t index, const std::shared_ptr<WQTreeNode> &child) {
    // An index past the end appends.
    if (index > _children.size()) index = _children.size();
    // The parent owns the child through _children, and the child only points back.
    child->_parent = this;
    _children.insert(_children.begin() + static_cast<std::ptrdiff_t>(index), child);
}

void WQTreeNode::replaceChild(size_t index, const std::shared_ptr<WQTreeNode> &child) {
    // An out-of-range index changes nothing.
    if (index >= _children.size()) return;
    // Clears the outgoing child's back pointer so it no longer names this node.
    _children[index]->_parent = nullptr;
    child->_parent = this;
    _children[index] = child;
}

void WQTreeNode::removeChild(size_t index) {
    if (index >= _children.size()) return;
    _children[index]->_parent = nullptr;
    _children.erase(_children.begin() + static_cast<std::ptrdiff_t>(index));
}

int WQTreeNode::indexInParent() const {
    if (!_parent) return -1;
    // Linear search by address. The result is -1 when the parent no longer lists this node.
    for (size_t i = 0; i < _parent->_children.size(); ++i)
        if (_parent->_children[i].get() == this) return static_cast<int>(i);
    return -1;
}
