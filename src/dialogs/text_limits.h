// Length limits of the dialogs' edits, counted in CP936 bytes as the rule table stores the texts.
// What the user types or pastes is cut at the end of the inserted text, a whole character at a
// time, so a cut never splits a Chinese character. A text that a dialog fills in itself may be
// longer (a stored threshold of seven digits, an imported limit with blanks); such a text is shown
// whole, can be shortened, and refuses more typing, as a Windows edit with a length limit does.
#pragma once

#include <QString>
#include <cstddef>

class QComboBox;
class QLineEdit;
class QPlainTextEdit;

namespace tarnovelle::dialogs {

std::size_t Cp936Length(const QString& text);

void LimitCp936Bytes(QLineEdit& edit, std::size_t max_bytes);
void LimitCp936Bytes(QComboBox& combo, std::size_t max_bytes);
void LimitCp936Bytes(QPlainTextEdit& memo, std::size_t max_bytes);

// Fills a limited control with a text of any length.
void SetLimitedText(QLineEdit& edit, const QString& text);
void SetLimitedText(QComboBox& combo, const QString& text);
void SetLimitedText(QPlainTextEdit& memo, const QString& text);

}  // namespace tarnovelle::dialogs
