/*
 * Edits the rule table through two lists, five number edits and a check box. RunRulesDialog copies
 * the table into the widgets, which are the working copy while the dialog is open; rows change
 * through the two editor dialogs, the delete buttons or an imported file. OK checks the numbers,
 * and only then does RunRulesDialog copy the widgets back, save the table and apply it, so Cancel
 * simply leaves the table as it was. SetEditors has to be called before the add and edit buttons
 * do anything.
 */
#include "dialogs/Unit_rules.h"

#include <QAbstractItemView>
#include <QByteArray>
#include <QCompleter>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTableWidget>

#include "dialogs/Unit_filetype.h"
#include "dialogs/Unit_site.h"
#include "dialogs/dialog_window.h"
#include "dialogs/number_key_filter.h"
#include "dialogs/text_limits.h"
#include "driver/controller_core.h"
#include "settings/site_list_import.h"
#include "shell/message_box.h"

namespace tarnovelle::dialogs {
namespace {

// A row text keeps the bytes it was read from beside what it shows.
constexpr int kOriginalBytesRole = Qt::UserRole;

QString ToQString(const std::string& utf8) { return QString::fromStdString(utf8); }

QTableWidgetItem* MakeItem(const settings::RowText& text) {
  auto* item = new QTableWidgetItem(ToQString(text.utf8));
  // Without ItemIsEditable a cell cannot be edited in place, so a double click is free to open the
  // editor dialog.
  item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
  // The role is set only when there are original bytes: RowTextAt takes a valid value as the sign
  // that they exist, even if there are zero of them.
  if (text.has_original) {
    item->setData(kOriginalBytesRole,
                  QByteArray(text.original.data(), static_cast<qsizetype>(text.original.size())));
  }
  return item;
}

QTableWidgetItem* MakeItem(const std::string& limit) {
  return MakeItem(settings::RowText::FromUtf8(limit));
}

// Rebuilds the row text from both halves of a cell: the text as now shown and, if MakeItem stored
// them, the original bytes. The two may differ after an edit, because SetCellText replaces only
// the shown text. A cell without an item gives an empty row text.
settings::RowText RowTextAt(const QTableWidget& list, int row, int column) {
  const QTableWidgetItem* item = list.item(row, column);
  if (item == nullptr) return {};
  settings::RowText text = settings::RowText::FromUtf8(item->text().toStdString());
  const QVariant original = item->data(kOriginalBytesRole);
  if (original.isValid()) {
    text.original = original.toByteArray().toStdString();
    text.has_original = true;
  }
  return text;
}

// Empty for a row that does not exist (-1: a new one).
QString TextAt(const QTableWidget& list, int row, int column) {
  // The row is tested first, so that -1 never reaches item(); an editor opened for a new row then
  // starts with empty fields.
  const QTableWidgetItem* item = row < 0 ? nullptr : list.item(row, column);
  return item ? item->text() : QString();
}

// Sets a cell to what an editor shows. The original bytes stay with it: as long as the text still
// reads as them, they are what is stored.
void SetCellText(QTableWidget& list, int row, int column, const QString& text) {
  // A row fresh from AppendRow has no items yet, so its cells take the second branch; cells of an
  // existing row keep their item and the bytes stored in it.
  if (QTableWidgetItem* item = list.item(row, column)) {
    item->setText(text);
  } else {
    list.setItem(row, column, MakeItem(settings::RowText::FromUtf8(text.toStdString())));
  }
}

int AppendRow(QTableWidget& list) {
  // The count before the insertion is the index of the new row: with 3 rows, 0 to 2, the new one
  // is 3.
  const int row = list.rowCount();
  list.insertRow(row);
  return row;
}

void AppendSiteRow(QTableWidget& list, const settings::SiteRow& site) {
  const int row = AppendRow(list);
  // The table takes ownership of the items. The column order (name, hosts, limit) is relied on
  // again by SiteRows and EditSiteRow, so all three have to change together.
  list.setItem(row, 0, MakeItem(site.name));
  list.setItem(row, 1, MakeItem(site.hosts));
  list.setItem(row, 2, MakeItem(site.limit));
}

void AppendFileTypeRow(QTableWidget& list, const settings::FileTypeRow& type) {
  const int row = AppendRow(list);
  // FileTypeRows and EditFileTypeRow read the same columns: 0 is the type, 1 its limit.
  list.setItem(row, 0, MakeItem(type.content_type));
  list.setItem(row, 1, MakeItem(type.limit));
}

// -1 when no row is selected.
int SelectedRow(const QTableWidget& list) {
  // selectedRows() lists a row only when all its columns are selected; with several such rows the
  // first in the list is taken.
  const QModelIndexList rows = list.selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

// Repainting is held back while a list is refilled.
class BatchUpdate {
 public:
  explicit BatchUpdate(QTableWidget& list) : list_(list) { list_.setUpdatesEnabled(false); }
  // Runs on every way out of the scope, so a list cannot stay frozen after an exception. Updates
  // are switched on whatever their earlier state, so two of these on the same list must not be
  // nested.
  ~BatchUpdate() { list_.setUpdatesEnabled(true); }
  BatchUpdate(const BatchUpdate&) = delete;
  BatchUpdate& operator=(const BatchUpdate&) = delete;

 private:
  QTableWidget& list_;
};

void SetUpList(QTableWidget& list, std::initializer_list<int> column_widths) {
  int column = 0;
  // Widths go to the columns from the left: {75, 145, 80} sets columns 0, 1 and 2.
  for (int width : column_widths) list.setColumnWidth(column++, width);
  list.horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  list.horizontalHeader()->setSectionsClickable(false);
  list.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // The minimum is lowered first, so that a style's larger minimum does not stand in the way of
  // the 17-pixel rows.
  list.verticalHeader()->setMinimumSectionSize(1);
  list.verticalHeader()->setDefaultSectionSize(17);
  list.setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // A list is one stop of the dialog's tab order: the arrow keys move between its rows, Tab
  // moves on to its buttons.
  list.setTabKeyNavigation(false);
}

// A removed row takes the selection with it; leaving it to the next row would let a second
// press of "删除" remove a row the user never chose.
void RemoveRowLeavingNoSelection(QTableWidget& list, int row) {
  list.removeRow(row);
  // Unlike clearSelection(), clear() also drops the current index, so no row stays current either.
  list.selectionModel()->clear();
}

// The order of this array is a contract: NumbersOf and ShowNumbers match edits to the members of
// RuleNumbers by index, for example 2 for the per-IP limit and 4 for the dynamic threshold.
std::array<QLineEdit*, 5> NumberEdits(const TForm_rules& form) {
  return {form.Edit_file_length_threshold, form.Edit_largefile_lmt, form.Edit_per_ip,
          form.Edit_unknown_host, form.Edit_dynamic_threshold};
}

settings::RuleNumbers NumbersOf(const TForm_rules& form) {
  const auto edits = NumberEdits(form);
  return settings::RuleNumbers{edits[0]->text().toStdString(), edits[1]->text().toStdString(),
                               edits[2]->text().toStdString(), edits[3]->text().toStdString(),
                               edits[4]->text().toStdString(), form.CheckBox_dynamic->isChecked()};
}

void ShowNumbers(TForm_rules& form, const settings::RuleNumbers& numbers) {
  const auto edits = NumberEdits(form);
  const std::string* texts[] = {&numbers.file_length_threshold, &numbers.large_file_limit,
                                &numbers.per_ip_limit, &numbers.unknown_host_limit,
                                &numbers.dynamic_threshold};
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const QString text = ToQString(*texts[i]);
    // Only edits whose text differs are written, so at OK a field that the check left alone is not
    // touched.
    if (edits[i]->text() != text) SetLimitedText(*edits[i], text);
  }
}

// Qt's file dialog completes the typed name from its folder, and the completer's list may still
// be up (or come up as the folder finishes loading) after the dialog has closed.
void CloseCompletion(QFileDialog& dialog) {
  for (const QLineEdit* edit : dialog.findChildren<QLineEdit*>()) {
    // Line edits without a completer are passed over; for the others the popup is hidden whether
    // or not it is showing.
    if (QCompleter* completer = edit->completer()) completer->popup()->hide();
  }
}

// Windows finds "sites.TXT" (the typed name with the dialog's suffix) when the file is
// "sites.txt"; here a name that names no file is looked up in its folder whatever its case, and
// taken when exactly one entry matches.
QString ExistingFileWhateverItsCase(const QString& path) {
  const QFileInfo chosen(path);
  if (chosen.exists()) return path;
  QStringList matches;
  // Hidden files are listed too, so a name beginning with a dot can match. A folder that does not
  // exist gives an empty list, and the path comes back unchanged.
  for (const QString& name : chosen.dir().entryList(QDir::Files | QDir::Hidden, QDir::NoSort)) {
    if (name.compare(chosen.fileName(), Qt::CaseInsensitive) == 0) matches << name;
  }
  // With both "Sites.txt" and "SITES.txt" in the folder, "sites.TXT" has two matches; rather than
  // pick one, the typed path is returned, and opening it then fails with a message that names it.
  return matches.size() == 1 ? chosen.dir().filePath(matches.first()) : path;
}

constexpr const char* kImportTitle = "导入网站限速列表";
constexpr const char* kImportFilter = "txt list files (*.txt)";
constexpr const char* kImportSuffix = "TXT";
constexpr const char* kFileNotOpenedMessage = "无法打开文件：";

}  // namespace

TForm_rules::TForm_rules(QWidget* parent) : QDialog(parent) {
  setupUi(this);
  SetUpDialogWindow(*this);
  BitBtn_ok->setIcon(TickGlyph());
  BitBtn_cancel->setIcon(CrossGlyph());

  // One file dialog, owned by this form, serves every import.
  OpenDialog_import_site = new QFileDialog(this);
  OpenDialog_import_site->setObjectName(QStringLiteral("OpenDialog_import_site"));
  // The program's own dialog: its filter matches names whatever their case, as on Windows.
  OpenDialog_import_site->setOption(QFileDialog::DontUseNativeDialog);
  // AnyFile lets the dialog close with a name that does not exist as typed. ExistingFile would
  // turn down "sites.TXT" before ExistingFileWhateverItsCase could find "sites.txt".
  OpenDialog_import_site->setFileMode(QFileDialog::AnyFile);
  OpenDialog_import_site->setAcceptMode(QFileDialog::AcceptOpen);
  OpenDialog_import_site->setFilter(OpenDialog_import_site->filter() & ~QDir::CaseSensitive);

  SetUpList(*ListView_site, {75, 145, 80});
  SetUpList(*ListView_filetype, {85, 80});

  connect(BitBtn_ok, &QPushButton::clicked, this, &TForm_rules::BitBtn_okClick);
  connect(BitBtn_cancel, &QPushButton::clicked, this, &TForm_rules::BitBtn_cancelClick);
  connect(BitBtn_site_add, &QPushButton::clicked, this, &TForm_rules::BitBtn_site_addClick);
  connect(BitBtn_site_edit, &QPushButton::clicked, this, &TForm_rules::BitBtn_site_editClick);
  connect(BitBtn_site_delete, &QPushButton::clicked, this, &TForm_rules::BitBtn_site_deleteClick);
  connect(BitBtn_site_empty, &QPushButton::clicked, this, &TForm_rules::BitBtn_site_emptyClick);
  connect(BitBtn_site_import, &QPushButton::clicked, this, &TForm_rules::BitBtn_site_importClick);
  connect(BitBtn_filetype_add, &QPushButton::clicked, this, &TForm_rules::BitBtn_filetype_addClick);
  connect(BitBtn_filetype_edit, &QPushButton::clicked, this,
          &TForm_rules::BitBtn_filetype_editClick);
  connect(BitBtn_filetype_delete, &QPushButton::clicked, this,
          &TForm_rules::BitBtn_filetype_deleteClick);
  connect(BitBtn_filetype_empty, &QPushButton::clicked, this,
          &TForm_rules::BitBtn_filetype_emptyClick);
  connect(ListView_site, &QTableWidget::doubleClicked, this, &TForm_rules::ListView_siteDblClick);
  connect(ListView_filetype, &QTableWidget::doubleClicked, this,
          &TForm_rules::ListView_filetypeDblClick);
  FormCreate();
}

// The pointers are kept as given, so both editors must stay alive for as long as the buttons of
// this form can be used. While one is null, its add and edit buttons do nothing.
void TForm_rules::SetEditors(TForm_site* site, TForm_filetype* filetype) {
  site_editor_ = site;
  filetype_editor_ = filetype;
}

void TForm_rules::FormCreate() {
  for (QLineEdit* edit : NumberEdits(*this)) {
    LimitCp936Bytes(*edit, settings::kNumberEditWidth);
    InstallEditNumberKeyPress(*edit);
  }
}

void TForm_rules::RulesToDialog(const settings::RuleTable& table) {
  {
    BatchUpdate batch(*ListView_site);
    // Dropping the old rows first keeps a second showing of the dialog from listing each site
    // twice.
    ListView_site->setRowCount(0);
    for (const settings::SiteRow& site : settings::SiteRowsOf(table)) {
      AppendSiteRow(*ListView_site, site);
    }
  }
  {
    BatchUpdate batch(*ListView_filetype);
    ListView_filetype->setRowCount(0);
    for (const settings::FileTypeRow& type : settings::FileTypeRowsOf(table)) {
      AppendFileTypeRow(*ListView_filetype, type);
    }
  }
  const settings::RuleNumbers numbers = settings::RuleNumbersOf(table);
  // The five texts go through ShowNumbers; the check box is not part of it and is set separately
  // below.
  ShowNumbers(*this, numbers);
  CheckBox_dynamic->setChecked(numbers.dynamic_enabled);
}

std::vector<settings::SiteRow> TForm_rules::SiteRows() const {
  std::vector<settings::SiteRow> rows;
  for (int row = 0; row < ListView_site->rowCount(); ++row) {
    // Name and hosts are read with their original bytes, the limit as plain text, matching the
    // member types of SiteRow.
    rows.push_back(settings::SiteRow{RowTextAt(*ListView_site, row, 0),
                                     RowTextAt(*ListView_site, row, 1),
                                     TextAt(*ListView_site, row, 2).toStdString()});
  }
  return rows;
}

std::vector<settings::FileTypeRow> TForm_rules::FileTypeRows() const {
  std::vector<settings::FileTypeRow> rows;
  for (int row = 0; row < ListView_filetype->rowCount(); ++row) {
    rows.push_back(settings::FileTypeRow{RowTextAt(*ListView_filetype, row, 0),
                                         TextAt(*ListView_filetype, row, 1).toStdString()});
  }
  return rows;
}

// Nothing is checked here. The numbers are expected to have passed BitBtn_okClick, which is why
// RunRulesDialog calls this only when Accepted is 1.
void TForm_rules::DialogToRules(settings::RuleTable& table) const {
  settings::StoreSiteRows(SiteRows(), table);
  settings::StoreFileTypeRows(FileTypeRows(), table);
  settings::StoreRuleNumbers(NumbersOf(*this), table);
}

void TForm_rules::BitBtn_okClick() {
  settings::RuleNumbers numbers = NumbersOf(*this);
  // The check may also change the numbers: an empty edit comes back as "0". The result has to be
  // shown in the edits, since DialogToRules later reads them again and never sees this local copy.
  const bool whole = settings::CheckRuleNumbers(numbers);
  ShowNumbers(*this, numbers);  // the "0"s of empty edits stay, whatever the check says
  if (!whole) {
    ShowSimpleMessage(this, settings::kNumbersNotWholeMessage);
    return;
  }
  Accepted = 1;
  accept();
}

void TForm_rules::BitBtn_cancelClick() {
  Accepted = 0;
  reject();
}

void TForm_rules::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    // Escape goes through the Cancel button, so both take the same path and leave Accepted at 0.
    // Escape with a modifier falls through to QDialog.
    BitBtn_cancel->click();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Row -1 stands for a new site. The editor pointer is used without a test, so callers have to make
// sure that it is set.
void TForm_rules::EditSiteRow(const QString& title, int row) {
  TForm_site& editor = *site_editor_;
  PlaceAtTopLeftOf(editor, *this);
  // The same editor serves each call, so the answer of the previous one must be cleared before
  // exec().
  editor.Accepted = 0;
  editor.GroupBox_site->setTitle(title);
  SetLimitedText(*editor.Edit_site_id, TextAt(*ListView_site, row, 0));
  SetLimitedText(*editor.Memo_site_domains, TextAt(*ListView_site, row, 1));
  SetLimitedText(*editor.Edit_site_lmt, TextAt(*ListView_site, row, 2));
  editor.exec();
  if (editor.Accepted == 0) return;
  // The row is added only after OK, so that cancelling a new site leaves no blank row behind.
  if (row < 0) row = AppendRow(*ListView_site);  // at the end, not selected
  SetCellText(*ListView_site, row, 0, editor.Edit_site_id->text());
  SetCellText(*ListView_site, row, 1, editor.Memo_site_domains->toPlainText());
  SetCellText(*ListView_site, row, 2, editor.Edit_site_lmt->text());
}

void TForm_rules::EditFileTypeRow(const QString& title, int row) {
  TForm_filetype& editor = *filetype_editor_;
  PlaceAtTopLeftOf(editor, *this);
  // Closing the editor by its window frame calls reject() but not BitBtn_cancelClick, so without
  // this line the 1 of an earlier OK would store the fields.
  editor.Accepted = 0;
  editor.GroupBox_filetype->setTitle(title);
  editor.ComboBox_filetype->setCurrentIndex(-1);  // any choice then changes the text
  // The text must follow the index reset, because setting the index to -1 empties an editable
  // combo box.
  SetLimitedText(*editor.ComboBox_filetype, TextAt(*ListView_filetype, row, 0));
  SetLimitedText(*editor.Edit_filetype_lmt, TextAt(*ListView_filetype, row, 1));
  editor.exec();
  if (editor.Accepted == 0) return;
  if (row < 0) row = AppendRow(*ListView_filetype);
  SetCellText(*ListView_filetype, row, 0, editor.ComboBox_filetype->currentText());
  SetCellText(*ListView_filetype, row, 1, editor.Edit_filetype_lmt->text());
}

void TForm_rules::BitBtn_site_addClick() {
  if (site_editor_ != nullptr) EditSiteRow(QStringLiteral("新增站点"), -1);
}

void TForm_rules::BitBtn_site_editClick() {
  const int row = SelectedRow(*ListView_site);
  // With nothing selected the row is -1, which EditSiteRow would take as a new site, so the test
  // must come before the call.
  if (row >= 0 && site_editor_ != nullptr) EditSiteRow(QStringLiteral("编辑站点"), row);
}

void TForm_rules::BitBtn_filetype_addClick() {
  if (filetype_editor_ != nullptr) EditFileTypeRow(QStringLiteral("新增文件类型"), -1);
}

void TForm_rules::BitBtn_filetype_editClick() {
  const int row = SelectedRow(*ListView_filetype);
  if (row >= 0 && filetype_editor_ != nullptr) {
    EditFileTypeRow(QStringLiteral("编辑文件类型"), row);
  }
}

void TForm_rules::BitBtn_site_deleteClick() {
  const int row = SelectedRow(*ListView_site);
  // Leaving here keeps the question from being asked when there is no row to delete.
  if (row < 0) return;
  if (AskConfirmation(this, QStringLiteral("确定删除该站点设置?"))) {
    RemoveRowLeavingNoSelection(*ListView_site, row);
  }
}

void TForm_rules::BitBtn_site_emptyClick() {
  // This empties the list in the dialog only; the rule table still holds its sites until OK, and
  // Cancel keeps them.
  if (AskConfirmation(this, QStringLiteral("确定删除所有站点?"))) ListView_site->setRowCount(0);
}

void TForm_rules::BitBtn_filetype_deleteClick() {
  const int row = SelectedRow(*ListView_filetype);
  if (row < 0) return;
  if (AskConfirmation(this, QStringLiteral("确定删除该文件类型?"))) {
    RemoveRowLeavingNoSelection(*ListView_filetype, row);
  }
}

void TForm_rules::BitBtn_filetype_emptyClick() {
  // As with the sites, the stored types are not affected before OK.
  if (AskConfirmation(this, QStringLiteral("确定删除所有文件类型?"))) {
    ListView_filetype->setRowCount(0);
  }
}

void TForm_rules::ListView_siteDblClick() {
  // The edit handler works from the selection and not from the clicked cell, so a double click and
  // the button always open the same row.
  if (SelectedRow(*ListView_site) >= 0) BitBtn_site_editClick();
}

void TForm_rules::ListView_filetypeDblClick() {
  if (SelectedRow(*ListView_filetype) >= 0) BitBtn_filetype_editClick();
}

void TForm_rules::BitBtn_site_importClick() {
  QFileDialog& dialog = *OpenDialog_import_site;
  dialog.setWindowTitle(QString::fromUtf8(kImportTitle));
  // A name typed without a suffix gets this one: "sites" becomes "sites.TXT", which the lookup
  // below may then find as "sites.txt".
  dialog.setDefaultSuffix(QString::fromLatin1(kImportSuffix));
  dialog.setNameFilter(QString::fromLatin1(kImportFilter));
  // The last name chosen is offered again; before the first choice the name is empty. (The
  // dialog's own selection names the folder it shows until a file is chosen.)
  dialog.selectFile(last_import_name_);
  // The list is tested as well, because first() must not be called on an empty one.
  const bool chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
  CloseCompletion(dialog);
  if (!chosen) return;
  // The name is remembered as chosen, before the lookup may replace it with the spelling found in
  // the folder.
  last_import_name_ = dialog.selectedFiles().first();
  ImportSiteList(ExistingFileWhateverItsCase(last_import_name_));
}

void TForm_rules::ImportSiteList(const QString& file_name) {
  QFile file(file_name);
  // A file that cannot be opened ends the import before the list is cleared, so the sites shown
  // stay as they are.
  if (!file.open(QIODevice::ReadOnly)) {
    shell::ShowSimpleMessage(this, QString::fromUtf8(kFileNotOpenedMessage) + file_name);
    return;
  }
  const QByteArray bytes = file.readAll();
  // The view points into bytes, which therefore has to outlive it; as a local it lasts until the
  // rows are in the list.
  const settings::SiteListImport import = settings::ParseSiteList(
      std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
  BatchUpdate batch(*ListView_site);
  // The imported sites replace the listed ones and are not added to them, so a file that yields no
  // sites leaves the list empty.
  ListView_site->setRowCount(0);
  for (const settings::SiteRow& site : settings::ToSiteRows(import)) {
    AppendSiteRow(*ListView_site, site);
  }
}

void RunRulesDialog(TForm_rules& form, QWidget& main_window, driver::ControllerCore& core) {
  PlaceAtTopLeftOf(form, main_window);
  form.Accepted = 0;
  // The dialog opens on its first page each time, whichever page was showing when it was last
  // closed.
  form.PageControl_rule->setCurrentIndex(0);
  form.RulesToDialog(core.rules.GetRuleTable());
  form.exec();
  if (form.Accepted != 1) return;
  // The order matters: the table takes the new values first, and only then is it saved and
  // applied.
  form.DialogToRules(core.rules.GetRuleTable());
  core.rules.SaveRules();
  core.compiler.ApplyRules();
}

}  // namespace tarnovelle::dialogs
