// What every configuration dialog shares: its window frame and font, its place over its opener,
// the program's two message boxes, and the tick and cross of the rules dialog's buttons.
#pragma once

#include <QIcon>
#include <QString>
#include <string_view>

class QDialog;
class QWidget;

namespace tarnovelle::dialogs {

// Fixed size at the form's client size, a close box and nothing else, the program's font.
void SetUpDialogWindow(QDialog& dialog);

// Over the opener's top-left corner, frame on frame.
void PlaceAtTopLeftOf(QWidget& dialog, const QWidget& opener);

// The program's simple box (the application's title as caption, one button "确定") with a
// message of the checks.
void ShowSimpleMessage(QWidget* owner, std::string_view utf8);

// A box captioned "确认" with "确定" and "取消"; true only for "确定".
bool AskConfirmation(QWidget* owner, const QString& question);

// A green tick and a red cross, each with a grey image for the disabled button.
QIcon TickGlyph();
QIcon CrossGlyph();

}  // namespace tarnovelle::dialogs
