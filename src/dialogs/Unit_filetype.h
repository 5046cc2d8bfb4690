// The content-type editor: one row of the rules dialog's content-type list.
#pragma once

#include <QDialog>
#include <array>
#include <cstdint>
#include <string_view>

#include "ui_Form_filetype.h"

namespace tarnovelle::dialogs {

// Offered in the combo box in this order; any other type may be typed.
inline constexpr std::array<std::string_view, 12> ContentTypeChoices = {
    "text/html",       "image/gif",
    "image/jpeg",      "audio/mpeg",
    "audio/x-wav",     "audio/x-pn-realaudio",
    "video/x-msvideo", "video/quicktime",
    "video/mpeg",      "application/x-shockwave-flash",
    "application/zip", "application/octet-stream"};

class TForm_filetype : public QDialog, public Ui::Form_filetype {
  Q_OBJECT

 public:
  explicit TForm_filetype(QWidget* parent = nullptr);

  void FormCreate();
  void BitBtn_okClick();
  void BitBtn_cancelClick();

  std::uint8_t Accepted = 0;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace tarnovelle::dialogs
