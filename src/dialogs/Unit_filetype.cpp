#include "dialogs/Unit_filetype.h"

#include <QKeyEvent>

#include "dialogs/dialog_window.h"
#include "dialogs/editor_keys.h"
#include "dialogs/number_key_filter.h"
#include "dialogs/text_limits.h"
#include "settings/rule_edits.h"
#include "settings/rule_table.h"

namespace tarnovelle::dialogs {

TForm_filetype::TForm_filetype(QWidget* parent) : QDialog(parent) {
  setupUi(this);
  SetUpDialogWindow(*this);
  connect(BitBtn_ok, &QPushButton::clicked, this, &TForm_filetype::BitBtn_okClick);
  connect(BitBtn_cancel, &QPushButton::clicked, this, &TForm_filetype::BitBtn_cancelClick);
  FormCreate();
}

void TForm_filetype::FormCreate() {
  LimitCp936Bytes(*Edit_filetype_lmt, settings::kNumberEditWidth);
  LimitCp936Bytes(*ComboBox_filetype, settings::kContentTypeWidth);
  InstallEditNumberKeyPress(*Edit_filetype_lmt);
  for (std::string_view choice : ContentTypeChoices) {
    ComboBox_filetype->addItem(
        QString::fromLatin1(choice.data(), static_cast<qsizetype>(choice.size())));
  }
  ComboBox_filetype->setCurrentIndex(-1);
}

void TForm_filetype::BitBtn_okClick() {
  const auto message = settings::CheckFileTypeFields(ComboBox_filetype->currentText().toStdString(),
                                                     Edit_filetype_lmt->text().toStdString());
  if (message) {
    ShowSimpleMessage(this, *message);
    return;
  }
  Accepted = 1;
  accept();
}

void TForm_filetype::BitBtn_cancelClick() {
  Accepted = 0;
  reject();
}

void TForm_filetype::keyPressEvent(QKeyEvent* event) {
  if (!HandleEditorDialogKey(*this, *event)) QDialog::keyPressEvent(event);
}

}  // namespace tarnovelle::dialogs
