// The site editor: one row of the rules dialog's site list (name, host list, limit in KB/s).
#pragma once

#include <QDialog>
#include <cstdint>

#include "ui_Form_site.h"

namespace tarnovelle::dialogs {

class TForm_site : public QDialog, public Ui::Form_site {
  Q_OBJECT

 public:
  explicit TForm_site(QWidget* parent = nullptr);

  void FormCreate();
  void BitBtn_okClick();
  void BitBtn_cancelClick();

  // 1 when closed by OK after the check passed; the opener clears it before every showing.
  std::uint8_t Accepted = 0;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace tarnovelle::dialogs
