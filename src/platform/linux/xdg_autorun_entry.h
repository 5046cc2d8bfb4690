// The autostart entry as an XDG desktop entry "<name>.desktop" in an autostart directory. The
// directory stands for the Run key, which always exists: a write makes it (and its parents) when
// it is missing; a directory that cannot be written, or a symbolic link in its place, changes
// nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/autorun_entry.h"

namespace tarnovelle::platform {

class XdgAutorunEntry : public AutorunEntry {
 public:
  explicit XdgAutorunEntry(std::string autostart_directory);

  Result Write(std::string_view value_name, std::string_view executable_path) override;
  Result Delete(std::string_view value_name) override;

  const std::string& directory() const { return directory_; }

 private:
  static std::string EntryName(std::string_view value_name);
  bool MakeDirectory() const;
  // The directory, writable and no symbolic link; -1 when it is not that.
  int OpenDirectory() const;
  Result WriteIn(int dir_fd, std::string_view value_name, std::string_view executable_path) const;

  std::string directory_;
};

// Root's entry goes to the system-wide /etc/xdg/autostart (the per-machine list); any other user's
// to $XDG_CONFIG_HOME/autostart or ~/.config/autostart, since their service runs in their session.
std::string DefaultAutostartDirectory();

// The Exec value that starts exactly this file: one argument quoted as desktop entries require,
// then escaped as a string value. None when the path cannot be written into an entry (control
// characters, "=", or bytes that are not UTF-8).
std::optional<std::string> DesktopExecValue(std::string_view executable_path);

}  // namespace tarnovelle::platform
