// The autostart entry as an XDG desktop entry "<name>.desktop" in an autostart directory. The
// directory stands for the Run key: when it is missing or not writable nothing changes, and it is
// never created.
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
  std::string EntryPath(std::string_view value_name) const;
  bool DirectoryOpens() const;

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
