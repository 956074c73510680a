#pragma once
// Socket steps the SDVR client shares between its files.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "HbWire.h"

namespace hbio {
// Exactly `count` bytes: count; 0 nothing in time, the peer closed or
// cancelled; -1 failed.
int RecvExact(int fd, uint8_t *buffer, size_t count, int timeoutMs, const std::atomic<bool> &cancel);
// One whole SDVR message: its length; 0 nothing in time or closed; -1 failed
// or not an SDVR head.
int RecvMessage(int fd, hb::Head *head, std::vector<uint8_t> *body, const std::atomic<bool> &cancel);
// Lets queued bytes out, closes, and forgets the descriptor.
void CloseIfOpen(int &fd);
}  // namespace hbio
