// Registers every view the main window can show. One line per view; see
// ViewRegistry.h.
#include "ViewRegistry.h"

#include "LocalConfigViewController.h"
#include "LocalImageViewControllerEx.h"
#include "LocalRecordViewController.h"
#include "LoginViewController.h"
#include "PlaybackViewController.h"

#if __has_include("LiveView/LiveViewRegistration.h")
#include "LiveView/LiveViewRegistration.h"
// Defined only when the live-view header is present, so the call below compiles out without it.
#define WQ_HAVE_LIVE_VIEWS 1
#endif

void RegisterApplicationViews(ViewRegistry &registry) {
#ifdef WQ_HAVE_LIVE_VIEWS
    // Runs first, so any later line that registers the same name replaces the live view's entry.
    RegisterLiveViews(registry);
#endif
    registry.registerFactory("LoginViewController", [](const WQViewContext &ctx) {
        auto *view = new LoginViewController(ctx.parent);
        // The login view reports its result to this delegate, which comes from the caller's
        // context.
        view->setDelegate(ctx.loginDelegate);
        return view;
    });
    registry.registerFactory("LocalConfigViewController",
                             [](const WQViewContext &ctx) { return new LocalConfigViewController(ctx.parent); });
    registry.registerFactory("LocalRecordViewController",
                             [](const WQViewContext &ctx) { return new LocalRecordViewController(ctx.parent); });
    registry.registerFactory("LocalImageViewControllerEx",
                             [](const WQViewContext &ctx) { return new LocalImageViewControllerEx(ctx.parent); });
    registry.registerFactory("PlaybackViewController",
                             [](const WQViewContext &context) { return new PlaybackViewController(context.parent); });
}
