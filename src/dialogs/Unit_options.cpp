/*
 * Shows the option record in a modal dialog and carries accepted changes out. RunOptionsDialog
 * fills the widgets through OptionsToDialog and waits in exec(); after OK, DialogToOptions writes
 * the record, which is then saved and applied. The dialog leaves the record unchanged until then,
 * so cancelling has nothing to undo.
 */
#include "dialogs/Unit_options.h"

#include <QKeyEvent>

#include "dialogs/dialog_window.h"
#include "dialogs/editor_keys.h"
#include "dialogs/number_key_filter.h"
#include "driver/controller_core.h"
#include "settings/option_edits.h"
#include "shell/Unit_main.h"
#include "shell/message_box.h"

namespace tarnovelle::dialogs {

TForm_options::TForm_options(QWidget* parent) : QDialog(parent) {
  setupUi(this);
  SetUpDialogWindow(*this);
  InstallEditNumberKeyPress(*Edit_server_port);
  connect(BitBtn_ok, &QPushButton::clicked, this, &TForm_options::BitBtn_okClick);
  connect(BitBtn_cancel, &QPushButton::clicked, this, &TForm_options::BitBtn_cancelClick);
}

void TForm_options::OptionsToDialog(const settings::OptionRecord& record) {
  const settings::OptionFields fields = settings::OptionFieldsOf(record);
  CheckBox_autorun->setChecked(fields.autorun);
  CheckBox_ontop->setChecked(fields.always_on_top);
  CheckBox_minimized->setChecked(fields.start_minimized);
  Edit_server_port->setText(QString::fromStdString(fields.server_port));
}

void TForm_options::DialogToOptions(settings::OptionRecord& record) const {
  // The fields are given by position, so their order here has to follow the member order of
  // OptionFields.
  settings::StoreOptionFields(
      settings::OptionFields{CheckBox_autorun->isChecked(), CheckBox_ontop->isChecked(),
                             CheckBox_minimized->isChecked(),
                             Edit_server_port->text().toStdString()},
      record);
}

void TForm_options::BitBtn_okClick() {
  // A message means that the port was refused: the dialog stays open with the text as typed, and
  // Accepted is not set.
  if (const auto message = settings::CheckServerPort(Edit_server_port->text().toStdString())) {
    ShowSimpleMessage(this, *message);
    return;
  }
  Accepted = 1;
  accept();
}

void TForm_options::BitBtn_cancelClick() {
  Accepted = 0;
  reject();
}

void TForm_options::keyPressEvent(QKeyEvent* event) {
  if (!HandleEditorDialogKey(*this, *event)) QDialog::keyPressEvent(event);
}

void RunOptionsDialog(TForm_options& form, QWidget& main_window, driver::ControllerCore& core) {
  PlaceAtTopLeftOf(form, main_window);
  // The form can be shown again, and closing it by the window frame calls reject() without
  // BitBtn_cancelClick, so the 1 of an earlier OK must be cleared here.
  form.Accepted = 0;
  form.OptionsToDialog(core.options.GetOptionRecord());
  form.exec();
  if (form.Accepted != 1) return;
  // The record is written before SaveOptions and ApplyOptions, which are handed no values from the
  // form.
  form.DialogToOptions(core.options.GetOptionRecord());
  core.options.SaveOptions();
  const auto autorun = core.options.ApplyOptions();
  core.compiler.ApplyRules();
  // Only now: the box runs the message loop, and the timer must not find the port half applied.
  if (autorun == platform::AutorunEntry::Result::kWriteFailed) {
    shell::ShowSimpleMessage(&main_window, QString::fromUtf8(shell::kMessageAutorunFailed));
  }
}

}  // namespace tarnovelle::dialogs
