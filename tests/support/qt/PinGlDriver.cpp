// Linked into every Qt test program. Mesa's software driver is loaded with
// dlopen and unloaded at exit; LeakSanitizer then reports the driver's own
// allocations from an "unknown module" that no suppression can name. Keeping
// the driver mapped for the whole process lets its frames resolve, so the
// suppressions for system libraries apply and only our own leaks fail a test.
#include <dlfcn.h>

namespace {
__attribute__((constructor)) void PinGlDriver() {
    const char *libraries[] = {
        "libGLX_mesa.so.0",
        "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
        "/usr/lib/x86_64-linux-gnu/dri/kms_swrast_dri.so",
    };
    for (const char *name : libraries) dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
}
}  // namespace
