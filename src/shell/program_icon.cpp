/*
 * Paints the icon in 16-unit coordinates that the painter scales to the requested size, then
 * bundles two sizes into one QIcon. Layers go from back to front: frame, bars, limit line,
 * baseline.
 */
#include "shell/program_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace tarnovelle::shell {

QPixmap DrawProgramIcon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.scale(size / 16.0, size / 16.0);

  painter.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath frame;
  // The half-unit inset keeps the outline, 1 unit wide, inside the image.
  frame.addRoundedRect(QRectF(0.5, 0.5, 15, 15), 3, 3);
  painter.setPen(QPen(QColor(0x10, 0x18, 0x20), 1));
  painter.setBrush(QColor(0x22, 0x30, 0x3A));
  painter.drawPath(frame);
  painter.setRenderHint(QPainter::Antialiasing, false);

  // Three bars standing on the baseline; the part of the tallest above the limit is held back.
  const QColor bar(0x3C, 0xC8, 0x3C);
  const QColor held(0x2A, 0x64, 0x2A);
  const QColor limit(0xE8, 0xC0, 0x30);
  constexpr int kBaseline = 13;
  constexpr int kLimitRow = 5;
  struct Bar { int left; int top; };
  for (const Bar b : {Bar{3, 9}, Bar{7, 6}, Bar{11, 2}}) {
    // Rows count downwards: top 2 gives held rows 2 to 4 and bar rows 5 to 12; tops 6 and 9 stay
    // unclipped.
    const int clipped_top = b.top < kLimitRow ? kLimitRow : b.top;
    if (b.top < kLimitRow) painter.fillRect(b.left, b.top, 3, kLimitRow - b.top, held);
    painter.fillRect(b.left, clipped_top, 3, kBaseline - clipped_top, bar);
  }
  painter.fillRect(2, kLimitRow, 12, 1, limit);
  painter.fillRect(2, kBaseline, 12, 1, QColor(0x9A, 0xA8, 0xB0));
  return pixmap;
}

QIcon ProgramIcon() {
  QIcon icon;
  icon.addPixmap(DrawProgramIcon(16));
  icon.addPixmap(DrawProgramIcon(32));
  return icon;
}

}  // namespace tarnovelle::shell
