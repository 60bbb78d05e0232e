/*
 * Implements the dialogs and the opener with QFileDialog and QDesktopServices. Both choosers
 * configure a dialog and leave it to finish() to run it and read the result, which blocks until
 * the dialog closes. CannotOpen never comes from here; the outcomes are Cancelled, CannotRead and
 * Chosen.
 */
#include "host/desktop_services.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QUrl>

namespace velmora::host {
namespace {

DialogOutcome finish(QFileDialog& dialog) {
    if (dialog.exec() != QDialog::Accepted) {
        return DialogOutcome::cancelled();
    }
    QStringList files = dialog.selectedFiles();
    // The caller expects a single path, so no file, several files or an empty name all count as
    // unreadable.
    if (files.size() != 1 || files.front().isEmpty()) {
        return {DialogOutcome::Status::CannotRead, {}};
    }
    return DialogOutcome::chosen(files.front().toStdString());
}

class QtDialogs : public DesktopDialogs {
public:
    DialogOutcome chooseSaveDestination(QWidget* owner, const std::string& title,
                                        const std::string& suggestedName) override {
        QFileDialog dialog(owner, QString::fromStdString(title));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        // Keeps Qt's question before an existing file is replaced.
        dialog.setOption(QFileDialog::DontConfirmOverwrite, false);
        dialog.selectFile(QString::fromStdString(suggestedName));
        // Blocks input to the owner window rather than the whole application, and has to be set
        // before finish() shows the dialog.
        dialog.setWindowModality(Qt::WindowModal);
        return finish(dialog);
    }

    DialogOutcome chooseExisting(QWidget* owner, const std::string& title, bool folders) override {
        QFileDialog dialog(owner, QString::fromStdString(title));
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setFileMode(folders ? QFileDialog::Directory : QFileDialog::ExistingFile);
        if (folders) {
            dialog.setOption(QFileDialog::ShowDirsOnly, true);
        }
        dialog.setWindowModality(Qt::WindowModal);
        return finish(dialog);
    }
};

class DesktopOpener : public ShellOpener {
public:
    bool openUrl(const std::string& address) override {
        // Strict parsing refuses a malformed address that Qt's default mode would try to repair.
        QUrl url(QString::fromStdString(address), QUrl::StrictMode);
        return url.isValid() && QDesktopServices::openUrl(url);
    }
    bool openDirectory(const std::string& folder) override {
        // fromLocalFile() escapes characters that have a meaning in URLs: a folder named a#b stays
        // one name instead of becoming a with the fragment b.
        return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(folder)));
    }
    // This desktop has no microphone privacy page to open.
    bool openMicrophoneSettings() override { return false; }
};

}  // namespace

std::unique_ptr<DesktopDialogs> makeQtDialogs() { return std::make_unique<QtDialogs>(); }
std::unique_ptr<ShellOpener> makeDesktopOpener() { return std::make_unique<DesktopOpener>(); }

}  // namespace velmora::host
