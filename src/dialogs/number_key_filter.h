// The key filter of the number edits: typed digits and backspace pass, every other typed
// character is discarded, the clipboard shortcuts included. Keys that type nothing (arrows, Home,
// End, Delete) keep working, and so do the dialog keys Enter, Esc and Tab. Text that arrives
// otherwise, pasted from the context menu, is not filtered: the dialog's check catches it.
#pragma once

class QKeyEvent;
class QLineEdit;

namespace tarnovelle::dialogs {

// True when the key may reach the edit.
bool EditNumberKeyPress(const QKeyEvent& event);

void InstallEditNumberKeyPress(QLineEdit& edit);

}  // namespace tarnovelle::dialogs
