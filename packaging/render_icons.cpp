// Renders the program's icon, as the controller paints it for its windows and tray, into the PNG
// files of the hicolor icon theme: render_icons OUTPUT_DIR SIZE... writes
// OUTPUT_DIR/<size>x<size>/apps/tarnovelle.png for every size.
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/program_icon.h"

int main(int argc, char** argv) {
  // Rendering needs no display; a build machine usually has none.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  if (argc < 3) {
    std::fputs("usage: render_icons OUTPUT_DIR SIZE...\n", stderr);
    return 2;
  }
  const QString output = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; ++i) {
    char* end = nullptr;
    const long size = std::strtol(argv[i], &end, 10);
    if (end == argv[i] || *end != '\0' || size < 16 || size > 1024) {
      std::fprintf(stderr, "render_icons: not a size: %s\n", argv[i]);
      return 2;
    }
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(output).arg(size);
    const QString file = dir + QStringLiteral("/tarnovelle.png");
    if (!QDir().mkpath(dir) || !tarnovelle::shell::DrawProgramIcon(static_cast<int>(size)).save(file, "PNG")) {
      std::fprintf(stderr, "render_icons: cannot write %s\n", file.toLocal8Bit().constData());
      return 1;
    }
  }
  return 0;
}
