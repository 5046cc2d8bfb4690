// Builds TLS ClientHello records for tests.
#pragma once

#include <cstdint>
#include <string>

namespace quenlarbix::shaping::testing {

inline void Put16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// A ClientHello in one record; `server_name` empty leaves the server_name extension out, and
// `padding` adds an extension of that many bytes before it.
inline std::string MakeClientHello(const std::string& server_name, std::size_t padding = 0) {
  std::string extensions;
  if (padding > 0) {
    Put16(extensions, 0x0015);
    Put16(extensions, padding);
    extensions.append(padding, '\0');
  }
  if (!server_name.empty()) {
    Put16(extensions, 0x0000);
    Put16(extensions, server_name.size() + 5);
    Put16(extensions, server_name.size() + 3);
    extensions.push_back('\0');
    Put16(extensions, server_name.size());
    extensions += server_name;
  }
  std::string hello;
  Put16(hello, 0x0303);
  hello.append(32, '\x5a');
  hello.push_back('\0');  // no session id
  Put16(hello, 2);
  Put16(hello, 0x1301);
  hello.push_back('\x01');
  hello.push_back('\0');
  Put16(hello, extensions.size());
  hello += extensions;

  std::string record = "\x16\x03\x01";
  Put16(record, hello.size() + 4);
  record.push_back('\x01');
  record.push_back('\0');
  Put16(record, hello.size());
  return record + hello;
}

}  // namespace quenlarbix::shaping::testing
