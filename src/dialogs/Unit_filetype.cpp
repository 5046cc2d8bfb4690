/*
 * Lets the user edit one content type and its limit. The constructor wires the buttons, and
 * FormCreate sets the length limits and the choices; OK checks both fields and closes the dialog
 * just when they pass. The caller fills the widgets, runs exec(), reads Accepted and then takes
 * the texts from the widgets.
 */
#include "dialogs/Unit_filetype.h"

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QStyle>
#include <algorithm>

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
  // Adding the first item to an empty combo box selects it; -1 takes that back, so the field
  // starts empty.
  ComboBox_filetype->setCurrentIndex(-1);

  // The drop-down list is as wide as its longest type, wider than the field if need be: a list
  // as narrow as the field cuts the long types in the middle.
  QAbstractItemView& list = *ComboBox_filetype->view();
  int widest = 0;
  for (int row = 0; row < ComboBox_filetype->count(); ++row) {
    widest =
        std::max(widest, list.sizeHintForIndex(ComboBox_filetype->model()->index(row, 0)).width());
  }
  // The frame counts on both sides, and the width of a scroll bar is added so that it does not
  // cover the longest type.
  list.setMinimumWidth(widest + 2 * list.frameWidth() +
                       list.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &list));
}

void TForm_filetype::BitBtn_okClick() {
  const auto message = settings::CheckFileTypeFields(ComboBox_filetype->currentText().toStdString(),
                                                     Edit_filetype_lmt->text().toStdString());
  if (message) {
    ShowSimpleMessage(this, *message);
    return;
  }
  // Callers look at Accepted rather than at the result of exec(), so it has to be set before the
  // dialog closes.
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
