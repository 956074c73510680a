/*
 * Holds the platform client in one process-wide instance. initParam stores the address and
 * account. login checks them, replaces the library client when the server has changed, then
 * connects and logs in. logout wipes the password and destroys the client. Device-tree lists are
 * kept in a map under positive integer handles, which the devList methods take and reject when
 * unknown. devListGetNextNodeEx turns each node into a WQDeviceItem with decoded names.
 */
#include "WQPlayerClient.h"

#include <arpa/inet.h>

#include <cstdio>
#include <exception>

#include "../WQPlayer/AllStreamParser/Secrets.h"

namespace {
std::mutex g_instanceLock;
WQPlayerClient *g_instance = nullptr;

// True for texts of at most maxChars bytes, all 7-bit and none zero; a zero byte would cut the C
// string the library receives.
bool AsciiOfAtMost(const std::string &text, size_t maxChars) {
    if (text.size() > maxChars) return false;
    for (unsigned char ch : text)
        if (ch == 0 || ch > 0x7F) return false;
    return true;
}
}  // namespace

// Only creation is under g_instanceLock; no other method takes a lock.
WQPlayerClient *WQPlayerClient::playerClient() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    // Lives for the rest of the process, like the client it holds.
    if (!g_instance) g_instance = new WQPlayerClient();
    return g_instance;
}

// Stores values only; nothing is checked or sent until login.
void WQPlayerClient::initParam(const std::string &address, int port, const std::string &user,
                               const std::string &pwd, const std::string &deviceFlag) {
    _address = address;
    _port = port;
    _userName = user;
    forgetPassword();  // an assignment could free the old text unwiped
    _password = pwd;
    _deviceFlag = deviceFlag;
}

// Empty addresses and addresses of 40 or more characters fail before parsing. The port must lie in
// 1..65535, so 0 and 70000 fail.
bool WQPlayerClient::validServer(const std::string &address, int port) {
    in_addr parsed;
    // inet_pton takes the four-part dotted form only: no host names, no
    // shortened or octal forms.
    if (address.empty() || address.size() >= 40 || inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
    return port >= 1 && port <= 65535;
}

// At most 31 ASCII characters: a 32-character password is refused.
bool WQPlayerClient::validAccountText(const std::string &text) { return AsciiOfAtMost(text, 31); }

// Returns -1 for refused parameters, a missing client or a failed connect, 1 for an accepted login
// and 0 for a refused one.
int WQPlayerClient::login() {
    // Values the wire cannot carry whole would log in as someone else or
    // nowhere: refuse them before anything is sent.
    if (!validServer(_address, _port) || !validAccountText(_userName) || !validAccountText(_password) ||
        !validAccountText(_deviceFlag))
        return -1;
    // A client made for another address or port is closed so that the new one targets the current
    // server.
    if (client() && (_clientAddress != _address || _clientPort != _port)) closeClient();
    if (!client()) {
        setClient(VXA_F_MPI_MON_CLT_CreateClient(_address.c_str(), static_cast<uint16_t>(_port)));
        _clientAddress = _address;
        _clientPort = _port;
    }
    VXA_H_MON_CLIENT c = client();
    if (!c) return -1;
    // Connects again on every login; the library stops the earlier connection.
    if (VXA_F_MPI_MON_CLT_ConnectServer(c, _connectTimeoutMs) != 1) return -1;
    return VXA_F_MPI_MON_CLT_Login(c, _userName.c_str(), _password.c_str(), _deviceFlag.c_str()) == 1 ? 1 : 0;
}

void WQPlayerClient::forgetPassword() {
    if (!_password.empty()) WipeSecret(&_password[0], _password.size());
    _password.clear();
}

int WQPlayerClient::logout() {
    forgetPassword();
    return closeClient();
}

// Returns -1 only when there is no client. An exception is written to stderr and still yields 1.
int WQPlayerClient::closeClient() {
    if (!client()) return -1;
    try {
        VXA_F_MPI_MON_CLT_Logout(client());
        if (VXA_H_MON_CLIENT c = client()) {
            VXA_F_MPI_MON_CLT_DestroyClient(c);
            setClient(nullptr);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "error:%s\n", e.what());
    }
    return 1;
}

// 0 without a client; otherwise the library's own value.
int WQPlayerClient::getClientState() {
    VXA_H_MON_CLIENT c = client();
    return c ? VXA_F_MPI_MON_CLT_GetClientState(c) : 0;
}

std::string WQPlayerClient::lastError() {
    VXA_H_MON_CLIENT c = client();
    if (!c) return std::string();
    char text[512] = "";
    VXA_F_MPI_MON_CLT_GetLastError(c, sizeof text, text);
    return text;
}

// Handles come from a counter that returns to 1 when it reaches 0 or below, and skips any handle
// still in use. Returns 0 when there is no client or the query fails.
int WQPlayerClient::devListQuery(int parentNodeId) {
    VXA_H_MON_CLIENT c = client();
    if (!c) return 0;
    VXA_H_LIST list = VXA_F_MPI_MON_CLT_DevList_Query(c, static_cast<uint32_t>(parentNodeId));
    if (!list) return 0;
    int handle = _nextList++;
    if (_nextList <= 0) _nextList = 1;  // never hands out 0 or a negative handle
    while (_lists.count(handle)) handle = _nextList++;
    _lists[handle] = list;
    return handle;
}

// -1 for an unknown handle; the library call's result is not checked.
int WQPlayerClient::devListMoveFirst(int list) {
    auto it = _lists.find(list);
    if (it == _lists.end()) return -1;
    VXA_F_MPI_MON_CLT_DevList_MoveFirst(client(), it->second);
    return 1;
}

// Prints extra data for recorders and cameras only; directories (type 0) are skipped.
void WQPlayerClient::logNodeInfo(const _WQ_VXA_S_MPI_MON_DEV_NODE *node) {
    VXA_H_MON_CLIENT c = client();
    if (!c || node->iNodeType == 0) return;
    VXA_S_MPI_MON_DEV_NODE_INFO info{};
    if (VXA_F_MPI_MON_CLT_QueryDevNodeInfo(c, node, &info) != 1) return;
    // Values 2 and 3 print as the value shifted right by 6, a dot, then the low 6 bits: 453
    // (0x1C5) prints as 7.5.
    auto high = [](int32_t v) { return static_cast<int>(static_cast<uint32_t>(v) >> 6); };
    auto low = [](int32_t v) { return static_cast<int>(static_cast<uint32_t>(v) & 0x3F); };
    std::fprintf(stderr, "==============%d,Longitude:%d.%d,Latitude:%d.%d\n", info.iValues[1], high(info.iValues[2]),
                 low(info.iValues[2]), high(info.iValues[3]), low(info.iValues[3]));
}

// Every node returned is also printed through logNodeInfo. NULL means either an unknown handle or
// the end of the list.
const _WQ_VXA_S_MPI_MON_DEV_NODE *WQPlayerClient::devListGetNextNode(int list) {
    auto it = _lists.find(list);
    if (it == _lists.end()) return nullptr;
    const _WQ_VXA_S_MPI_MON_DEV_NODE *node = VXA_F_MPI_MON_CLT_DevList_GetNextNode(client(), it->second);
    if (node) logNodeInfo(node);
    return node;
}

// Name and device id are fixed-width GB 18030 fields decoded to UTF-8; the level stays 0.
std::shared_ptr<WQDeviceItem> WQPlayerClient::devListGetNextNodeEx(int list) {
    const _WQ_VXA_S_MPI_MON_DEV_NODE *node = devListGetNextNode(list);
    if (!node) return nullptr;
    auto item = std::make_shared<WQDeviceItem>();
    item->setDwNodeId(node->dwNodeId);
    item->setDwParentNodeId(node->dwParentNodeId);
    item->setINodeType(node->iNodeType);
    item->setNodeName(WQDeviceItem::decodeGb18030(node->szNodeName, sizeof node->szNodeName));
    item->setDevId(WQDeviceItem::decodeGb18030(node->szDevId, sizeof node->szDevId));
    return item;
}

// Release erases the handle, so releasing the same number again returns -1.
int WQPlayerClient::devListRelease(int list) {
    if (list < 1) return -1;
    auto it = _lists.find(list);
    if (it == _lists.end()) return -1;
    VXA_F_MPI_MON_CLT_DevList_Release(client(), it->second);
    _lists.erase(it);
    return 1;
}
