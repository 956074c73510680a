#include "NewWQSClientCore.h"

#include <atomic>

namespace {
// Atomic so that a state poll from another thread never reads a torn pointer;
// the facade itself is still used from one thread.
std::atomic<VXA_H_MON_CLIENT> g_client{nullptr};
}  // namespace

VXA_H_MON_CLIENT NewWQSClientCore::client() const { return g_client.load(); }

void NewWQSClientCore::setClient(VXA_H_MON_CLIENT client) { g_client.store(client); }

bool NewWQSClientCore::isLogined() const { return g_client.load() != nullptr; }
