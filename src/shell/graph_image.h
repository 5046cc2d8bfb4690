// An image component: a widget that shows its own bitmap. The bitmap is made at the widget's size
// the first time someone draws into it and is repainted from there, so a graph drawn once stays
// on screen until the next drawing.
#pragma once

#include <QPixmap>
#include <QWidget>

namespace tarnovelle::shell {

class GraphImage : public QWidget {
  Q_OBJECT

 public:
  explicit GraphImage(QWidget* parent = nullptr);

  // Call update() after drawing into it.
  QPixmap& Canvas();
  bool HasCanvas() const { return !canvas_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap canvas_;
};

}  // namespace tarnovelle::shell
