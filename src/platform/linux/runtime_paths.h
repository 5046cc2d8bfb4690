// Where the Linux stand-ins keep their files: the user's runtime directory (instance guard, the
// service's device and pid file) and the service manager's state directory (registrations, logs).
#pragma once

#include <string>
#include <string_view>

namespace tarnovelle::platform {

// $XDG_RUNTIME_DIR when it is an absolute path to a directory; else /run for root, and for any
// other user a private /tmp/tarnovelle-runtime-<uid> made on the spot. Empty when none is usable.
std::string UserRuntimeDirectory();

// The service manager's runtime directory, which the device client must share: /run/tarnovelle
// for root, else "tarnovelle" inside the user's runtime directory. Empty when unknown.
std::string ServiceRuntimeDirectory();

// The service manager's state directory: /var/lib/tarnovelle for root, else
// $XDG_STATE_HOME/tarnovelle or ~/.local/state/tarnovelle. Empty when unknown.
std::string ServiceStateDirectory();

// Makes the directory (and any missing parents) with mode 0700 when it is missing. True when the
// path then is a real directory (no symbolic link) owned by this user that no group or other user
// may write to: fit to hold files that another user must not replace.
bool EnsurePrivateDirectory(const std::string& path);

// True for a name that may become one component of a path: a service name, the guard's name
// (the rule is quenlarbix::protocol::IsValidServiceName, which the service applies too).
bool IsSafeFileName(std::string_view name);

}  // namespace tarnovelle::platform
