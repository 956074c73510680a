#pragma once
// Socket steps the SDVR client shares between its files.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "DeviceIo.h"
#include "HbWire.h"

namespace hbio {
// One whole SDVR message within the receive time-out: its length; 0 nothing
// in time, closed or cancelled; -1 failed or not an SDVR head.
int RecvMessage(int fd, hb::Head *head, std::vector<uint8_t> *body, const Cancel &cancel);
// Lets queued bytes out, closes, and forgets the descriptor.
void CloseIfOpen(int &fd);
}  // namespace hbio
