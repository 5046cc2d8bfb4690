// The entry that starts the program at log-on (the per-machine Run value on Windows).
#pragma once

#include <string_view>

namespace tarnovelle::platform {

class AutorunEntry {
 public:
  enum class Result {
    kDone,          // written, or deleted (or there was nothing to delete)
    kNoList,        // the list of autostart programs does not exist or cannot be opened: unchanged
    kWriteFailed,   // the list opened but the entry could not be written
    kDeleteFailed,  // the list opened but the entry could not be deleted; nobody is told, as
                    // whether a delete succeeded is not examined
  };

  virtual ~AutorunEntry() = default;
  virtual Result Write(std::string_view value_name, std::string_view executable_path) = 0;
  virtual Result Delete(std::string_view value_name) = 0;
};

}  // namespace tarnovelle::platform
