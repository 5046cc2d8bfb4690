// The two editors and the options dialog have no default and no cancel button: Enter and Esc close
// nothing, while Enter still presses the button that has the focus.
#pragma once

class QDialog;
class QKeyEvent;

namespace tarnovelle::dialogs {

// True when the dialog took the key and its base class must not see it.
bool HandleEditorDialogKey(QDialog& dialog, QKeyEvent& event);

}  // namespace tarnovelle::dialogs
