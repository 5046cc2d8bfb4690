// HTTP basic authentication for an admin listener that others on the network can reach: the one
// "user:password" line of a file that only root (or the service's own user) may read, compared
// in constant time so that the time of a refusal tells nothing about how close a guess came.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quenlarbix::admin {

class Credentials {
 public:
  // nullopt with `error` set when the file is missing, is no regular file, belongs to someone
  // else, can be read by its group or others, or holds no "user:password" line.
  static std::optional<Credentials> Load(const std::string& path, std::string& error);
  // For tests: the credentials without a file.
  static Credentials FromPair(std::string_view user_colon_password);

  // True when an Authorization header's value carries exactly these credentials.
  bool Accepts(std::string_view authorization) const;

 private:
  explicit Credentials(std::string token) : token_(std::move(token)) {}
  std::string token_;  // base64 of "user:password", as the header carries it
};

// Equal contents, in a time that depends only on the length of `expected`.
bool ConstantTimeEqual(std::string_view given, std::string_view expected);

}  // namespace quenlarbix::admin
