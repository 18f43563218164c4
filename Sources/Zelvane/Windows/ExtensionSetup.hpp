#pragma once

#include <QString>
#include <filesystem>

namespace zelvane {

// The guided setup of the browser extension: the folder revealed in the file manager and
// a two-step instruction with a button that copies the extensions page's address.
namespace ExtensionSetup {
void showSetup(const std::filesystem::path& settingsDirectory);
// The dialog's two steps.
QString setupText();
} // namespace ExtensionSetup

} // namespace zelvane
