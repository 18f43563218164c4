/*
 * Reveals the browser extension's folder in the file manager, then shows a modal dialog with the
 * steps for loading it. The folder is revealed only after the sync has returned. The file manager
 * is asked over D-Bus without waiting, and its answer is handled in the event loop that the dialog
 * runs.
 */
#include "ExtensionSetup.hpp"

#include "CometExtension.hpp"
#include "Installation.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace zelvane {

namespace {

// The file manager's ShowItems call selects the folder; without a file manager on the bus,
// the folder is opened instead.
void reveal(const std::filesystem::path& folder) {
    QUrl url = QUrl::fromLocalFile(QString::fromStdString(folder.string()));
    // Holds its own copy of the URL, since the reply handler may run it after this function has
    // returned.
    auto openFolder = [url] { QDesktopServices::openUrl(url); };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return openFolder();
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                       "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{url.toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [openFolder](QDBusPendingCallWatcher* finished) {
                         // An error reply, such as when no service owns the name, falls back to
                         // opening the folder.
                         if (finished->isError()) openFolder();
                         // The watcher has no parent, so it frees itself, deferred because its own
                         // signal is still being delivered.
                         finished->deleteLater();
                     });
}

} // namespace

QString ExtensionSetup::setupText() {
    return QString("1. Open ") + CometExtension::extensionsPage +
           " and turn on Developer mode.\n"
           "2. Click Load unpacked, drag the Comet Extension folder from the file manager "
           "window that opened with it selected into that window and click Select.";
}

void ExtensionSetup::showSetup(const std::filesystem::path& settingsDirectory) {
    CometExtension::sync(resourcesDirectory(), settingsDirectory);
    reveal(CometExtension::installedPath(settingsDirectory));
    QMessageBox alert;
    alert.setText("Set up the Comet extension");
    alert.setInformativeText(setupText());
    QPushButton* copy = alert.addButton("Copy address", QMessageBox::AcceptRole);
    alert.addButton("Done", QMessageBox::RejectRole);
    alert.activateWindow();
    alert.exec();
    // Compared by pointer while the dialog, which owns the button, still exists; Done leaves the
    // clipboard as it was.
    if (alert.clickedButton() == copy)
        QApplication::clipboard()->setText(CometExtension::extensionsPage);
}

} // namespace zelvane
