// The platform edition's way into the platform client library: the server
// address and account, login and logout of the one process-wide client, and
// the device tree read level by level. Every call is synchronous; a login
// blocks for up to the connect time-out plus the library's login time-out.
//
//   WQPlayerClient *c = WQPlayerClient::playerClient();
//   c->initParam("10.0.0.2", 7000, "admin", "secret", "iphone");
//   if (c->login() == 1) {
//       int list = c->devListQuery(0);               // the root's children
//       c->devListMoveFirst(list);
//       while (auto item = c->devListGetNextNodeEx(list)) ...
//       c->devListRelease(list);
//   }
//
// List handles are small integers of a table kept here (0 = none), so they
// survive a trip through an int; an unknown or released handle is refused
// (-1 or null) and frees nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "NewWQSClientCore.h"
#include "WQDeviceItem.h"

class WQPlayerClient : public NewWQSClientCore {
public:
    // The process-wide instance, created on first use.
    static WQPlayerClient *playerClient();
    // The same instance.
    static WQPlayerClient *init() { return playerClient(); }

    // Stores the server and account for the next login.
    void initParam(const std::string &address, int port, const std::string &user, const std::string &pwd,
                   const std::string &deviceFlag);

    // True when the stored values can go on the wire: a dotted IPv4 address,
    // a port 1-65535, user, password and device flag ASCII of at most 31
    // characters (their fields hold 32 bytes with the zero).
    static bool validServer(const std::string &address, int port);
    static bool validAccountText(const std::string &text);

    // Wipes the stored password; the next login needs initParam first.
    void forgetPassword();
    // 1 logged in; 0 the platform refused or the login failed (the reason is
    // lastError()); -1 refused values, no client or no connection. A client
    // made for another address or port is logged out and destroyed first.
    int login();
    // -1 without a client; otherwise logs out, destroys the client, 1. The
    // stored password is wiped either way.
    int logout();
    // 0 not connected (also without a client), 1 connecting, 2 connected,
    // 3 logged in.
    int getClientState();
    // The client's last-error text ("" without a client).
    std::string lastError();

    // A list of the children of a node (0 the root): its handle, 0 on failure.
    int devListQuery(int parentNodeId);
    // 1, or -1 for an unknown handle.
    int devListMoveFirst(int list);
    // The next entry (null at the end or for an unknown handle). A recorder
    // or camera entry costs one node-information request and its log line.
    const _WQ_VXA_S_MPI_MON_DEV_NODE *devListGetNextNode(int list);
    // The next entry as an item (null at the end or for an unknown handle).
    std::shared_ptr<WQDeviceItem> devListGetNextNodeEx(int list);
    // 1 released; -1 for 0 or an unknown handle.
    int devListRelease(int list);
    // Lists taken and not yet released (for tests).
    size_t openListCount() const { return _lists.size(); }

    // Connect time-out of login (4000 ms); tests shorten it.
    void setConnectTimeoutMs(int ms) { _connectTimeoutMs = ms; }

private:
    WQPlayerClient() = default;
    void logNodeInfo(const _WQ_VXA_S_MPI_MON_DEV_NODE *node);
    // logout without wiping the password (a login moving to another server).
    int closeClient();

    std::string _address;
    int _port = 0;
    std::string _userName;
    std::string _password;
    std::string _deviceFlag;

    // What the stored client was made for.
    std::string _clientAddress;
    int _clientPort = 0;

    std::map<int, VXA_H_LIST> _lists;
    int _nextList = 1;
    int _connectTimeoutMs = 4000;
};
