// Where the settings files live. A program that runs from a directory of its own (a build tree,
// an unpacked folder) keeps them beside itself; an installed copy cannot, since nobody may write
// to /usr, so its users keep them in configuration directories instead.
#pragma once

#include <string>

namespace tarnovelle::platform {

// True when exe_dir belongs to the program: not under /usr, and writable by this user or owned
// by them. An unreadable or missing directory is not the program's own.
bool IsProgramOwnDirectory(const std::string& exe_dir);

// The directory of an installed copy's settings, ending with "/": /etc/tarnovelle/ for root,
// else $XDG_CONFIG_HOME/tarnovelle/ or ~/.config/tarnovelle/. Empty when no home is known.
std::string InstalledSettingsDirectory();

// exe_dir (ending with "/") when it is the program's own, else InstalledSettingsDirectory(),
// made when missing. Every settings file is this directory followed by its file name: the rule
// and option files of the controller and tarnovelle-ctl, and quenlarbix.conf of the service.
std::string SettingsDirectory(const std::string& exe_dir);

// The same choice with the installed copy's directory given, so that a test can place it.
std::string SettingsDirectory(const std::string& exe_dir, const std::string& installed_dir);

}  // namespace tarnovelle::platform
