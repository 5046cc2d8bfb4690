/*
 * Lets the user edit one site's name, host list and limit, and closes with OK only if the three
 * texts pass settings::CheckSiteFields. The constructor builds the widgets, fixes the window and
 * then calls FormCreate, which sets the length limits and key filters. No row is written here: the
 * result stays in the edits and in Accepted.
 */
#include "dialogs/Unit_site.h"

#include <QKeyEvent>
#include <QTextBlockFormat>
#include <QTextCursor>

#include "dialogs/dialog_window.h"
#include "dialogs/editor_keys.h"
#include "dialogs/number_key_filter.h"
#include "dialogs/text_limits.h"
#include "settings/rule_edits.h"
#include "settings/rule_table.h"

namespace tarnovelle::dialogs {
namespace {

// Enter and Tab do not go into the host list's text; Tab moves on (tabChangesFocus).
class NoEnterFilter : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      const int key = static_cast<QKeyEvent*>(event)->key();
      // Only the Enter key is stopped; line breaks inside pasted text still get through.
      if (key == Qt::Key_Return || key == Qt::Key_Enter) return true;
    }
    return QObject::eventFilter(watched, event);
  }
};

}  // namespace

TForm_site::TForm_site(QWidget* parent) : QDialog(parent) {
  setupUi(this);
  SetUpDialogWindow(*this);
  connect(BitBtn_ok, &QPushButton::clicked, this, &TForm_site::BitBtn_okClick);
  connect(BitBtn_cancel, &QPushButton::clicked, this, &TForm_site::BitBtn_cancelClick);
  FormCreate();
}

void TForm_site::FormCreate() {
  LimitCp936Bytes(*Edit_site_id, settings::kSiteNameWidth);
  // The limits count CP936 bytes, so a Chinese character uses up two.
  LimitCp936Bytes(*Memo_site_domains, settings::kHostListWidth);
  LimitCp936Bytes(*Edit_site_lmt, settings::kNumberEditWidth);
  Memo_site_domains->setTabChangesFocus(true);
  Memo_site_domains->installEventFilter(new NoEnterFilter(Memo_site_domains));
  InstallEditNumberKeyPress(*Edit_site_lmt);

  // The hint reads like a label: the dialog's colour, no margin, lines as written.
  Memo_site_domains_hint->viewport()->setAutoFillBackground(false);
  Memo_site_domains_hint->document()->setDocumentMargin(0);
  // Five lines in 67 pixels, as they stand with SimSun; the fallback fonts space lines wider.
  QTextBlockFormat lines;
  // Five lines of 13 make 65 pixels, which fits 67 only because the margin is zero; Qt's default
  // of 4 above and below would need 73.
  lines.setLineHeight(13, QTextBlockFormat::FixedHeight);
  QTextCursor all(Memo_site_domains_hint->document());
  all.select(QTextCursor::Document);
  all.mergeBlockFormat(lines);
}

void TForm_site::BitBtn_okClick() {
  const auto message = settings::CheckSiteFields(Edit_site_id->text().toStdString(),
                                                 Memo_site_domains->toPlainText().toStdString(),
                                                 Edit_site_lmt->text().toStdString());
  // On a message the dialog stays open with the fields as typed and Accepted untouched.
  if (message) {
    ShowSimpleMessage(this, *message);
    return;
  }
  Accepted = 1;
  accept();
}

// The title bar's close box goes to reject() without passing here, so Accepted then keeps the
// value it had at opening.
void TForm_site::BitBtn_cancelClick() {
  Accepted = 0;
  reject();
}

void TForm_site::keyPressEvent(QKeyEvent* event) {
  // QDialog's own handler would close the dialog on Esc, so it sees only the keys that the helper
  // leaves.
  if (!HandleEditorDialogKey(*this, *event)) QDialog::keyPressEvent(event);
}

}  // namespace tarnovelle::dialogs
