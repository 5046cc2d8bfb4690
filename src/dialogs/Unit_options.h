// The options dialog: autorun, always on top, start minimised, and the Web server's port.
#pragma once

#include <QDialog>
#include <cstdint>

#include "settings/option_record.h"
#include "ui_Form_options.h"

namespace tarnovelle::driver {
struct ControllerCore;
}

namespace tarnovelle::dialogs {

class TForm_options : public QDialog, public Ui::Form_options {
  Q_OBJECT

 public:
  explicit TForm_options(QWidget* parent = nullptr);

  void OptionsToDialog(const settings::OptionRecord& record);
  void DialogToOptions(settings::OptionRecord& record) const;

  void BitBtn_okClick();
  void BitBtn_cancelClick();

  std::uint8_t Accepted = 0;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

// "选项(&O)": fills the dialog from the option record and shows it modally; on OK copies it back,
// saves the option file, carries the options out and applies the rules again (the port is part of
// the driver's configuration). An autorun entry that could not be written is reported.
void RunOptionsDialog(TForm_options& form, QWidget& main_window, driver::ControllerCore& core);

}  // namespace tarnovelle::dialogs
