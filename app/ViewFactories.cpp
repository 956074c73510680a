// Registers every view the main window can show. One line per view; see
// ViewRegistry.h.
#include "ViewRegistry.h"

#include "PlaybackViewController.h"

#if __has_include("LiveView/LiveViewRegistration.h")
#include "LiveView/LiveViewRegistration.h"
#define WQ_HAVE_LIVE_VIEWS 1
#endif

void RegisterApplicationViews(ViewRegistry &registry) {
#ifdef WQ_HAVE_LIVE_VIEWS
    RegisterLiveViews(registry);
#endif
    registry.registerFactory("PlaybackViewController",
                             [](const WQViewContext &context) { return new PlaybackViewController(context.parent); });
    (void)registry;
}
