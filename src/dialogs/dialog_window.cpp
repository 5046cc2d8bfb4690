/*
 * Gives dialogs a common frame, font and fixed size, shows their messages and questions, and
 * paints the tick and cross icons from vector paths. SetUpDialogWindow must run after the widgets
 * exist, because it freezes the current size and measures the labels it finds.
 */
#include "dialogs/dialog_window.h"

#include <QDialog>
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>

#include "shell/message_box.h"
#include "shell/program_font.h"

namespace tarnovelle::dialogs {
namespace {

// The glyph paths are written in pixels of this square and are not scaled, so they must change
// along with it.
constexpr int kGlyphSize = 16;

QPixmap DrawGlyph(const QPainterPath& path, const QColor& colour) {
  QPixmap pixmap(kGlyphSize, kGlyphSize);
  // A new pixmap's contents are undefined until filled.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // Round caps reach 1.3 pixels past a path's ends: the tick's right end at 13 paints to 14.3,
  // still inside 16.
  painter.setPen(QPen(colour, 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(path);
  return pixmap;
}

QIcon Glyph(const QPainterPath& path, const QColor& colour) {
  QIcon icon;
  icon.addPixmap(DrawGlyph(path, colour), QIcon::Normal);
  icon.addPixmap(DrawGlyph(path, QColor(128, 128, 128)), QIcon::Disabled);
  return icon;
}

}  // namespace

void SetUpDialogWindow(QDialog& dialog) {
  // The font comes first because the label widths measured below depend on it.
  dialog.setFont(shell::ProgramFont());
  dialog.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                        Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  dialog.setFixedSize(dialog.size());
  // Labels size themselves to their text, as they do with SimSun; a wider fallback font would
  // otherwise cut their ends off.
  for (QLabel* label : dialog.findChildren<QLabel*>()) {
    // A label 60 wide whose text needs 72 grows to 72, its left edge staying put; one that needs
    // 50 stays at 60.
    const int needed = label->sizeHint().width();
    if (needed > label->width()) label->resize(needed, label->height());
  }
}

void PlaceAtTopLeftOf(QWidget& dialog, const QWidget& opener) { dialog.move(opener.pos()); }

void ShowSimpleMessage(QWidget* owner, std::string_view utf8) {
  shell::ShowSimpleMessage(owner,
                           QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

bool AskConfirmation(QWidget* owner, const QString& question) {
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("确认"), question, QMessageBox::NoButton,
                  owner);
  box.setObjectName(QStringLiteral("MessageBox_confirm"));
  QPushButton* ok = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
  QPushButton* cancel = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
  box.setDefaultButton(ok);
  // Esc and the close box count as the cancel button, so both give false.
  box.setEscapeButton(cancel);
  box.exec();
  return box.clickedButton() == ok;
}

QIcon TickGlyph() {
  QPainterPath path;
  path.moveTo(3, 8.5);
  path.lineTo(6.5, 12);
  path.lineTo(13, 4);
  return Glyph(path, QColor(0, 128, 0));
}

QIcon CrossGlyph() {
  QPainterPath path;
  path.moveTo(4, 4);
  path.lineTo(12, 12);
  // Lifts the pen, so the two strokes are not joined.
  path.moveTo(12, 4);
  path.lineTo(4, 12);
  return Glyph(path, QColor(192, 0, 0));
}

}  // namespace tarnovelle::dialogs
