/*
 * Turns the first line of a credentials file into the base64 token that an HTTP basic header
 * carries, and checks Authorization values against it. Load reads and validates the line and keeps
 * only its encoded form. Accepts then compares encoded text with encoded text, so what a client
 * sends is never decoded.
 */
#include "quenlarbix/admin/credentials.h"

#include <boost/beast/core/detail/base64.hpp>
#include <cerrno>
#include <cstring>

#include "quenlarbix/private_directory.h"

namespace quenlarbix::admin {

namespace {

std::string Base64(std::string_view text) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(text.size()), '\0');
  // The buffer is sized by encoded_size and then cut to the length encode reports; 7 bytes become
  // 12 characters, padding included.
  out.resize(b64::encode(out.data(), text.data(), text.size()));
  return out;
}

bool IEqualsAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool ConstantTimeEqual(std::string_view given, std::string_view expected) {
  // Every byte of `expected` is looked at whatever `given` holds; the length difference is folded
  // in rather than returned early.
  volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Past the end of a shorter `given` a zero stands in; it cannot produce a match, because the
    // length difference has already set `diff`.
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = static_cast<unsigned char>(diff | (g ^ static_cast<unsigned char>(expected[i])));
  }
  return diff == 0;
}

Credentials Credentials::FromPair(std::string_view user_colon_password) {
  return Credentials(Base64(user_colon_password));
}

std::optional<Credentials> Credentials::Load(const std::string& path, std::string& error) {
  if (path.empty()) {
    error = "no admin_credentials file is set";
    return std::nullopt;
  }
  const OwnFile file = ReadOwnFile(path, 4096, FileTrust::kSecret);
  if (file.result != OwnFile::Result::kRead) {
    error = file.error;
    return std::nullopt;
  }
  const std::string& text = file.text;
  const std::string_view line = std::string_view(text).substr(0, text.find_first_of("\r\n"));
  const auto colon = line.find(':');
  // The first colon splits the pair, so "a:b:c" means user "a" with password "b:c". Both sides
  // must be non-empty.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == line.size()) {
    error = path + " holds no \"user:password\" line";
    return std::nullopt;
  }
  return Credentials(Base64(line));
}

bool Credentials::Accepts(std::string_view authorization) const {
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos) return false;
  const bool basic = IEqualsAscii(authorization.substr(0, space), "basic");
  std::string_view token = authorization.substr(space + 1);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  // Compared even when the scheme is wrong, so that both kinds of refusal do the same work.
  const bool equal = ConstantTimeEqual(token, token_);
  return basic && equal;
}

}  // namespace quenlarbix::admin
