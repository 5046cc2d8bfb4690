#include "dialogs/text_limits.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTextDocument>
#include <QValidator>
#include <algorithm>
#include <string>

#include "common/code_page.h"

namespace tarnovelle::dialogs {
namespace {

std::size_t Cp936Length(QStringView text) {
  return Utf8ToCp936(text.toUtf8().toStdString()).size();
}

// The start of the character that ends at `end` (a surrogate pair is one character).
qsizetype CharacterStart(QStringView text, qsizetype end) {
  qsizetype start = end - 1;
  if (start > 0 && text[start].isLowSurrogate() && text[start - 1].isHighSurrogate()) --start;
  return start;
}

// Removes characters before `end`, down to `floor`, until the text takes at most `allowed` bytes.
// Returns the new end.
qsizetype CutBefore(QString& text, qsizetype end, qsizetype floor, std::size_t& bytes,
                    std::size_t allowed) {
  qsizetype cut = end;
  while (bytes > allowed && cut > floor) {
    const qsizetype start = CharacterStart(text, cut);
    bytes -= Cp936Length(QStringView(text).mid(start, cut - start));
    cut = start;
  }
  text.remove(cut, end - cut);
  return cut;
}

class Cp936LengthValidator : public QValidator {
 public:
  Cp936LengthValidator(std::size_t max_bytes, QObject* parent)
      : QValidator(parent), max_bytes_(max_bytes) {}

  // The next text may be this long, and so may every later one that is no longer.
  void Allow(std::size_t bytes) const { last_bytes_ = bytes; }

  State validate(QString& input, int& pos) const override {
    std::size_t bytes = Cp936Length(QStringView(input));
    const std::size_t allowed = std::max(max_bytes_, last_bytes_);
    if (bytes > allowed) {
      // The inserted text ends at the cursor.
      pos = static_cast<int>(CutBefore(input, pos, 0, bytes, allowed));
      if (bytes > allowed) return Invalid;
    }
    last_bytes_ = bytes;
    return Acceptable;
  }

 private:
  std::size_t max_bytes_;
  mutable std::size_t last_bytes_ = 0;
};

// A multi-line edit has no validator; its document reports every change with where it happened.
class MemoLengthLimit : public QObject {
 public:
  MemoLengthLimit(QPlainTextEdit& memo, std::size_t max_bytes)
      : QObject(&memo), memo_(memo), max_bytes_(max_bytes) {
    connect(memo.document(), &QTextDocument::contentsChange, this, &MemoLengthLimit::Changed);
  }

  void SetText(const QString& text) {
    cutting_ = true;
    memo_.setPlainText(text);
    cutting_ = false;
    last_bytes_ = Cp936Length(QStringView(text));
  }

 private:
  void Changed(int position, int /*removed*/, int added) {
    if (cutting_) return;
    QString text = memo_.toPlainText();
    std::size_t bytes = Cp936Length(QStringView(text));
    const std::size_t allowed = std::max(max_bytes_, last_bytes_);
    if (bytes > allowed && added > 0) {
      // A change that reaches the end of the document counts its closing separator as well.
      const qsizetype end = std::min<qsizetype>(position + added, text.size());
      const qsizetype cut = CutBefore(text, end, position, bytes, allowed);
      QTextCursor cursor(memo_.document());
      cursor.setPosition(static_cast<int>(cut));
      cursor.setPosition(static_cast<int>(end), QTextCursor::KeepAnchor);
      cutting_ = true;
      cursor.removeSelectedText();
      cutting_ = false;
    }
    last_bytes_ = bytes;
  }

  QPlainTextEdit& memo_;
  std::size_t max_bytes_;
  std::size_t last_bytes_ = 0;
  bool cutting_ = false;
};

}  // namespace

std::size_t Cp936Length(const QString& text) { return Cp936Length(QStringView(text)); }

void LimitCp936Bytes(QLineEdit& edit, std::size_t max_bytes) {
  edit.setValidator(new Cp936LengthValidator(max_bytes, &edit));
}

void LimitCp936Bytes(QComboBox& combo, std::size_t max_bytes) {
  LimitCp936Bytes(*combo.lineEdit(), max_bytes);
}

void LimitCp936Bytes(QPlainTextEdit& memo, std::size_t max_bytes) {
  new MemoLengthLimit(memo, max_bytes);
}

void SetLimitedText(QLineEdit& edit, const QString& text) {
  if (const auto* validator = dynamic_cast<const Cp936LengthValidator*>(edit.validator())) {
    validator->Allow(Cp936Length(text));
  }
  edit.setText(text);
}

void SetLimitedText(QComboBox& combo, const QString& text) {
  SetLimitedText(*combo.lineEdit(), text);
}

void SetLimitedText(QPlainTextEdit& memo, const QString& text) {
  for (QObject* child : memo.children()) {
    if (auto* limit = dynamic_cast<MemoLengthLimit*>(child)) {
      limit->SetText(text);
      return;
    }
  }
  memo.setPlainText(text);
}

}  // namespace tarnovelle::dialogs
