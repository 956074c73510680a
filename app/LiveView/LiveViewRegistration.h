#pragma once
// Registers the live view with the main window's view registry.
class ViewRegistry;
void RegisterLiveViews(ViewRegistry &registry);
