// The one platform client handle of the process, shared by every facade
// object. Qt-free; callers use the facade from one thread (the GUI thread).
#pragma once

#include "VxaMonClient.h"

class NewWQSClientCore {
public:
    virtual ~NewWQSClientCore() = default;

    // The stored client handle, or null.
    VXA_H_MON_CLIENT client() const;
    // Stores the handle for the whole process.
    void setClient(VXA_H_MON_CLIENT client);
    // True while a client exists (not whether it is logged in).
    bool isLogined() const;
};
