// What the limiter and the meter need to know about the response (or tunnel) that a run of
// outgoing bytes belongs to. One tag per response, shared by all of its runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quenlarbix::shaping {

struct ResponseTag {
  std::string host;        // the request's Host, already normalised; empty when there was none
  // The response's Content-Type, already normalised; empty when none. For multipart/byteranges
  // the type of its parts once the first part's head has been read.
  std::string media_type;
  std::optional<std::uint64_t> content_length;  // only for a response that carries a body
  // The whole file's size when the response carries part of it (206, from Content-Range, or
  // from a multipart/byteranges body's first part): what the large-file limit goes by.
  std::optional<std::uint64_t> file_length;
  int status = 0;          // the response's status code; 0 for a tunnel or a head cut short
  bool tunnel = false;     // bytes of an Upgrade, CONNECT or TLS tunnel, not of a response

  // Where the tag was attributed under configuration `generation`; ShapingPolicy fills these.
  std::uint32_t generation = 0;
  int site = -1;
  int content_type = -1;
};

}  // namespace quenlarbix::shaping
