/*
 * Builds a font whose family list is tried in order.
 */
#include "shell/program_font.h"

#include <QStringList>

namespace tarnovelle::shell {

QFont ProgramFont() {
  QFont font;
  font.setFamilies({QStringLiteral("宋体"), QStringLiteral("SimSun"),
                    QStringLiteral("Noto Sans CJK SC"), QStringLiteral("Noto Serif CJK SC")});
  // Pixels keep the size independent of the screen's DPI.
  font.setPixelSize(12);
  return font;
}

}  // namespace tarnovelle::shell
