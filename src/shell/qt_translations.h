// Qt draws texts of its own (the file dialog's labels and buttons, the edit menus of text
// fields, the standard buttons): this program speaks Chinese whatever the desktop's language.
#pragma once

namespace tarnovelle::shell {

// Installs Qt's Chinese translations into the application; false when they are not installed
// (Qt's texts then stay English).
bool InstallQtTranslations();

}  // namespace tarnovelle::shell
