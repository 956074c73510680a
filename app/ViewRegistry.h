#pragma once
// The one place where the main window finds the views it shows.
//
// The window controller creates each view on first use by its class name
// ("LiveViewController", "LocalRecordViewController", "LocalImageViewControllerEx",
// "LocalConfigViewController", "LoginViewController", "PlaybackViewController")
// through ViewRegistry::create(). A name nobody registered gives an empty
// placeholder widget, so the window works before every view exists.
// The platform edition's whole window is registered the same way under
// "NewWQSWindowController" (a top-level widget; WQSAppDelegate shows it).
//
// Registering a view: add one line to RegisterApplicationViews() in
// app/ViewFactories.cpp, e.g.
//
//   registry.registerFactory("LocalConfigViewController",
//       [](const WQViewContext &ctx) { return new LocalConfigViewController(ctx.parent); });
//
// The live view needs no edit of that file: when app/LiveView/LiveViewRegistration.h
// exists, ViewFactories.cpp includes it and calls
//
//   void RegisterLiveViews(ViewRegistry &registry);
//
// which app/LiveView/ defines (in the same .cpp as anything it registers).
// Why a call and not a static registrar object: the application is a static
// library, and the linker drops an object file nobody references, static
// registrars included. The call references the live view's object file.
#include <QString>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class QWidget;

// Callback of the login view: flag true after a correct password. May be
// called from any thread.
class LoginResultDelegate {
public:
    virtual ~LoginResultDelegate() = default;
    virtual void loginSuccess(bool /*success*/) {}
};

struct WQViewContext {
    QWidget *parent = nullptr;                      // the window's content area
    LoginResultDelegate *loginDelegate = nullptr;   // the window controller (login view)
};

using WQViewFactory = std::function<QWidget *(const WQViewContext &)>;

class ViewRegistry {
public:
    // The process-wide registry, filled by RegisterApplicationViews() on first use.
    static ViewRegistry &shared();

    void registerFactory(const std::string &viewName, WQViewFactory factory);
    bool has(const std::string &viewName) const;
    // A new view, or nullptr when the name is not registered.
    QWidget *create(const std::string &viewName, const WQViewContext &context) const;
    // create(), or an empty placeholder widget named viewName.
    QWidget *createOrPlaceholder(const std::string &viewName, const WQViewContext &context) const;

private:
    mutable std::mutex _lock;
    std::map<std::string, WQViewFactory> _factories;
};

// Defined in app/ViewFactories.cpp: registers every view the program has.
void RegisterApplicationViews(ViewRegistry &registry);
