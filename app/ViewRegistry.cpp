/*
 * Maps view names to factory functions behind one mutex, filled once by RegisterApplicationViews()
 * when shared() is first called. create() copies the factory under the lock and calls it after
 * release. createOrPlaceholder() always returns a widget named after the view.
 */
#include "ViewRegistry.h"

#include <QWidget>

ViewRegistry &ViewRegistry::shared() {
    static ViewRegistry *registry = [] {
        auto *r = new ViewRegistry;
        RegisterApplicationViews(*r);
        return r;
    }();
    return *registry;
}

void ViewRegistry::registerFactory(const std::string &viewName, WQViewFactory factory) {
    std::lock_guard<std::mutex> guard(_lock);
    // Registering a name again replaces the earlier factory.
    _factories[viewName] = std::move(factory);
}

bool ViewRegistry::has(const std::string &viewName) const {
    std::lock_guard<std::mutex> guard(_lock);
    return _factories.count(viewName) != 0;
}

QWidget *ViewRegistry::create(const std::string &viewName, const WQViewContext &context) const {
    WQViewFactory factory;
    {
        std::lock_guard<std::mutex> guard(_lock);
        auto it = _factories.find(viewName);
        if (it == _factories.end()) return nullptr;
        // The factory is copied and called outside the lock. A factory that uses the registry
        // itself therefore cannot deadlock on the non-recursive mutex.
        factory = it->second;
    }
    return factory(context);
}

QWidget *ViewRegistry::createOrPlaceholder(const std::string &viewName, const WQViewContext &context) const {
    if (QWidget *view = create(viewName, context)) {
        // Only an unnamed view gets the registered name, so a name the view set itself is kept.
        if (view->objectName().isEmpty()) view->setObjectName(QString::fromStdString(viewName));
        return view;
    }
    auto *placeholder = new QWidget(context.parent);
    placeholder->setObjectName(QString::fromStdString(viewName));
    // Lets other code tell the placeholder apart from a real view with the same object name.
    placeholder->setProperty("wqPlaceholder", true);
    return placeholder;
}
