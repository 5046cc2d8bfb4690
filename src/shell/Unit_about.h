// The about window: product title, version, rights, contact and the maker's Web address, a link
// to that address, and "确定" to close it.
#pragma once

#include <QDialog>
#include <memory>

namespace Ui {
class Form_about;
}

namespace tarnovelle::shell {

class TForm_about : public QDialog {
  Q_OBJECT

 public:
  explicit TForm_about(QWidget* parent = nullptr);
  ~TForm_about() override;

  // Modal, at the place its definition gives it; the result means nothing.
  void ShowModal();

  void Label_linkClick();
  void BitBtn_okClick();

  Ui::Form_about& ui() { return *ui_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::unique_ptr<Ui::Form_about> ui_;
};

}  // namespace tarnovelle::shell
