// What the limiter and the meter need to know about the response (or tunnel) that a run of
// outgoing bytes belongs to. One tag per response, shared by all of its runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quenlarbix::shaping {

struct ResponseTag {
  std::string host;        // the request's Host, already normalised; empty when there was none
  std::string media_type;  // the response's Content-Type, already normalised; empty when none
  std::optional<std::uint64_t> content_length;  // only for a response that carries a body
  bool tunnel = false;     // bytes of an Upgrade, CONNECT or TLS tunnel, not of a response

  // Where the tag was attributed under configuration `generation`; ShapingPolicy fills these.
  std::uint32_t generation = 0;
  int site = -1;
  int content_type = -1;
};

}  // namespace quenlarbix::shaping
