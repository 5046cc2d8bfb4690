#include "shell/Unit_about.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include "shell/program_font.h"
#include "ui_Form_about.h"

namespace tarnovelle::shell {

namespace {
// uic keeps only the size of a top-level window; its place on the screen is set here.
constexpr QPoint kDefinedPosition(531, 455);
constexpr int kLinePitch = 14;
}  // namespace

TForm_about::TForm_about(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint),
      ui_(std::make_unique<Ui::Form_about>()) {
  setFont(ProgramFont());
  ui_->setupUi(this);
  setFixedSize(281, 161);
  move(kDefinedPosition);

  QPalette memo = ui_->Memo_ver->palette();
  memo.setColor(QPalette::Base, palette().color(QPalette::Button));
  ui_->Memo_ver->setPalette(memo);
  // The CJK fallback fonts bring more leading than SimSun; a fixed line pitch keeps all five lines
  // inside the memo's height.
  QTextDocument* lines = ui_->Memo_ver->document();
  lines->setDocumentMargin(1);
  QTextCursor all(lines);
  all.select(QTextCursor::Document);
  QTextBlockFormat pitch;
  pitch.setLineHeight(kLinePitch, QTextBlockFormat::FixedHeight);
  all.mergeBlockFormat(pitch);
  ui_->Label_link->adjustSize();
  ui_->Label_link->installEventFilter(this);
  connect(ui_->BitBtn_ok, &QPushButton::clicked, this, &TForm_about::BitBtn_okClick);
}

TForm_about::~TForm_about() = default;

void TForm_about::ShowModal() {
  move(kDefinedPosition);
  // The first of the tab order; Qt would give the focus to the memo, made before the button.
  ui_->BitBtn_ok->setFocus();
  exec();
}

void TForm_about::Label_linkClick() { QDesktopServices::openUrl(QUrl(ui_->Label_link->text())); }

void TForm_about::BitBtn_okClick() { close(); }

void TForm_about::keyPressEvent(QKeyEvent* event) {
  // As on Windows, Enter presses the button that has the focus: "确定", as the window opens. The
  // button is no default button, so Qt's dialog would let Enter pass.
  auto* button = qobject_cast<QPushButton*>(focusWidget());
  if (button != nullptr && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    button->click();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool TForm_about::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ui_->Label_link && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    Label_linkClick();
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

}  // namespace tarnovelle::shell
