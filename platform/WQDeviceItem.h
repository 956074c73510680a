// One node of the platform's device tree as the tree view shows it. Texts are
// UTF-8; the platform sends GB 18030, decoded by decodeGb18030().
#pragma once

#include <string>

class WQDeviceItem {
public:
    unsigned long dwNodeId() const { return _dwNodeId; }
    void setDwNodeId(unsigned long v) { _dwNodeId = v; }
    unsigned long dwParentNodeId() const { return _dwParentNodeId; }
    void setDwParentNodeId(unsigned long v) { _dwParentNodeId = v; }
    // 0 directory (has children), 1 recorder, any other value a camera.
    int iNodeType() const { return _iNodeType; }
    void setINodeType(int v) { _iNodeType = v; }
    const std::string &nodeName() const { return _nodeName; }
    void setNodeName(const std::string &v) { _nodeName = v; }
    const std::string &devId() const { return _devId; }
    void setDevId(const std::string &v) { _devId = v; }
    // Depth in the tree; the facade leaves it 0.
    int level() const { return _level; }
    void setLevel(int v) { _level = v; }

    // "level %d,Id %3d,ParentId %3d,Type %s,Name %s,devId %s" with the type
    // word "DIR   ", "DVR   " or "CAMERA".
    std::string description() const;

    // A zero-terminated text of a fixed-width field (at most width bytes are
    // read, a field without its zero included) decoded from GB 18030 to
    // UTF-8. Bytes that do not decode give an empty text; a character cut at
    // the end of the field is dropped.
    static std::string decodeGb18030(const char *field, size_t width);

private:
    unsigned long _dwNodeId = 0;
    unsigned long _dwParentNodeId = 0;
    int _iNodeType = 0;
    std::string _nodeName;
    std::string _devId;
    int _level = 0;
};
