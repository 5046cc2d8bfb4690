// The rules dialog: the site and content-type lists, the large-file policy, the per-IP and
// unknown-host limits and the dynamic trigger. It works on a copy: the rule table changes only
// when the dialog is left with OK.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <vector>

#include "settings/rule_edits.h"
#include "settings/rule_table.h"
#include "ui_Form_rules.h"

class QFileDialog;

namespace tarnovelle::driver {
struct ControllerCore;
}

namespace tarnovelle::dialogs {

class TForm_site;
class TForm_filetype;

class TForm_rules : public QDialog, public Ui::Form_rules {
  Q_OBJECT

 public:
  explicit TForm_rules(QWidget* parent = nullptr);

  // The two editors are made after this dialog; the add and edit buttons open them.
  void SetEditors(TForm_site* site, TForm_filetype* filetype);

  void FormCreate();
  void RulesToDialog(const settings::RuleTable& table);
  void DialogToRules(settings::RuleTable& table) const;

  void BitBtn_okClick();
  void BitBtn_cancelClick();
  void BitBtn_site_addClick();
  void BitBtn_site_editClick();
  void BitBtn_site_deleteClick();
  void BitBtn_site_emptyClick();
  void BitBtn_filetype_addClick();
  void BitBtn_filetype_editClick();
  void BitBtn_filetype_deleteClick();
  void BitBtn_filetype_emptyClick();
  void ListView_siteDblClick();
  void ListView_filetypeDblClick();
  void BitBtn_site_importClick();
  // Replaces the site rows with the sites that the file lists. A file that cannot be read leaves
  // the rows as they were and says so.
  void ImportSiteList(const QString& file_name);

  // The rows as they stand, for storing.
  std::vector<settings::SiteRow> SiteRows() const;
  std::vector<settings::FileTypeRow> FileTypeRows() const;

  QFileDialog* OpenDialog_import_site = nullptr;
  std::uint8_t Accepted = 0;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // Opens the editor on a row (-1: a new row, appended on OK) and takes its fields back on OK.
  void EditSiteRow(const QString& title, int row);
  void EditFileTypeRow(const QString& title, int row);

  QString last_import_name_;
  TForm_site* site_editor_ = nullptr;
  TForm_filetype* filetype_editor_ = nullptr;
};

// "规则(&R)": fills the dialog from the rule table, on its first page, and shows it modally; on OK
// copies it back, saves the rule file and applies the rules.
void RunRulesDialog(TForm_rules& form, QWidget& main_window, driver::ControllerCore& core);

}  // namespace tarnovelle::dialogs
