#pragma once
// The folder chooser the configuration view opens (its buttons and its path
// controls' "Choose…" item). Every run goes through WQOpenPanel::run, so a
// test can answer with a hook instead of a modal dialog.
#include <QString>
#include <functional>
#include <optional>

class QWidget;

struct WQOpenPanelOptions {
    bool canChooseFiles = false;
    bool canChooseDirectories = true;
    bool canCreateDirectories = true;
    bool allowsMultipleSelection = false;
    bool resolvesAliases = true;   // symbolic links are followed
    QString prompt;                // the accept button's title
    QString title;                 // the dialog's title
    QString directory;             // where it opens; empty: the dialog's choice
};

class WQOpenPanel {
public:
    // Runs the panel modally; the chosen path, or nothing when cancelled.
    static std::optional<QString> run(const WQOpenPanelOptions &options, QWidget *parent = nullptr);

    using Hook = std::function<std::optional<QString>(const WQOpenPanelOptions &)>;
    static void setHook(Hook hook);
};
