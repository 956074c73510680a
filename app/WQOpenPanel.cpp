/*
 * Runs the folder or file chooser, or hands the options to a test hook. The hook is copied under
 * the lock and called outside it, so a hook may call setHook without deadlocking.
 */
#include "WQOpenPanel.h"

#include <QFileDialog>
#include <mutex>

namespace {
std::mutex g_hookLock;
WQOpenPanel::Hook &HookSlot() {
    static WQOpenPanel::Hook hook;
    return hook;
}
}  // namespace

void WQOpenPanel::setHook(Hook hook) {
    std::lock_guard<std::mutex> guard(g_hookLock);
    HookSlot() = std::move(hook);
}

std::optional<QString> WQOpenPanel::run(const WQOpenPanelOptions &options, QWidget *parent) {
    Hook hook;
    {
        std::lock_guard<std::mutex> guard(g_hookLock);
        hook = HookSlot();
    }
    if (hook) return hook(options);

    QFileDialog dialog(parent, options.title, options.directory);
    dialog.setWindowModality(Qt::ApplicationModal);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // Folder mode applies only when folders, and not files, may be chosen. With both allowed, the
    // dialog picks files.
    if (options.canChooseDirectories && !options.canChooseFiles) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog.setFileMode(options.allowsMultipleSelection ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
    dialog.setOption(QFileDialog::ReadOnly, !options.canCreateDirectories);
    dialog.setOption(QFileDialog::DontResolveSymlinks, !options.resolvesAliases);
    if (!options.prompt.isEmpty()) dialog.setLabelText(QFileDialog::Accept, options.prompt);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty()) return std::nullopt;
    // With multiple selection on, only the first chosen path is returned.
    return chosen.front();
}
