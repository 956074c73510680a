#pragma once
// Wiping secrets (passwords, login digests, request buffers that held them)
// so they do not linger in memory that is freed or reused. A plain memset
// before a buffer goes out of scope may be removed by the compiler; this one
// is not.
#include <cstddef>

inline void WipeSecret(void *p, size_t n) {
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}
