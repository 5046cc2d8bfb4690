/*
 * Shows the bitmap unscaled from the top-left corner; until Canvas() is called, nothing is
 * painted.
 */
#include "shell/graph_image.h"

#include <QPainter>

namespace tarnovelle::shell {

GraphImage::GraphImage(QWidget* parent) : QWidget(parent) {}

QPixmap& GraphImage::Canvas() {
  // New pixels are undefined, so the first drawing must cover them.
  if (canvas_.isNull()) canvas_ = QPixmap(size());
  return canvas_;
}

void GraphImage::paintEvent(QPaintEvent* /*event*/) {
  if (canvas_.isNull()) return;
  QPainter painter(this);
  painter.drawPixmap(0, 0, canvas_);
}

}  // namespace tarnovelle::shell
