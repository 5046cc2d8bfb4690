/*
 * Loads Qt's base catalogue and installs it in the application object, which must exist by then.
 */
#include "shell/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace tarnovelle::shell {

bool InstallQtTranslations() {
  // Lives as long as the application that uses it.
  static QTranslator* translator = nullptr;
  // Only success is remembered, so a call after a failure tries again.
  if (translator != nullptr) return true;
  auto* loaded = new QTranslator(QCoreApplication::instance());
  if (!loaded->load(QStringLiteral("qtbase_zh_CN"),
                    QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(loaded)) {
    delete loaded;
    return false;
  }
  translator = loaded;
  return true;
}

}  // namespace tarnovelle::shell
