// Where the running executable lies: the settings files, the service's program and the autostart
// entry are all found from it.
#pragma once

#include <string>
#include <string_view>

namespace tarnovelle::platform {

// The running executable's full path, as the kernel reports it; empty when it cannot be read.
std::string ExecutablePath();

// The directory part of a path, cut after its last "/" and keeping it; empty when there is none.
std::string DirectoryWithSeparator(std::string_view path);

// The executable's directory, ending with "/".
std::string ExeDir();

}  // namespace tarnovelle::platform
