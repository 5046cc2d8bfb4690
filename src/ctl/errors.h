// The two ways a command fails. Each carries one sentence for standard error; the exit status
// tells a script which kind it was.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnovelle::ctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // a refused value, a file or service that cannot be used
inline constexpr int kExitUsage = 2;    // the command line itself is wrong

// The command line does not fit the command: unknown word, missing or extra argument.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The command was understood but cannot be carried out.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarnovelle::ctl
