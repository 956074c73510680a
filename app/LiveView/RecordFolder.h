#pragma once
// Where the live view puts a device's recordings: one sub-folder of the record
// folder per device, named "<address>_<port>". The address is whatever the
// user typed, so the name is made safe to be one path component.
#include <string>

// "<address>_<port>" as a single file-name component: path separators and
// control characters become '_', so do leading dots (no hidden folder, never
// "." or ".."), and the name is cut to the longest a file name may be.
std::string WQDeviceFolderName(const std::string &address, const std::string &port);

// The record folder joined with the device's folder name.
std::string WQDeviceRecordFolder(const std::string &recordFolder, const std::string &address,
                                 const std::string &port);
