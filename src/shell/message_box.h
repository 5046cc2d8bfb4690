// The simple message box: the application title as caption, no icon, one button "确定".
// Modal; returns when the user has closed it.
#pragma once

#include <QString>

class QWidget;

namespace tarnovelle::shell {

inline constexpr const char* kApplicationTitle = "Tarnovelle";

void ShowSimpleMessage(QWidget* parent, const QString& text);

}  // namespace tarnovelle::shell
