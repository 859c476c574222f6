#pragma once
// The payload of a workspace_request git_stage of `count` paths of `len` bytes each, written
// field by field, so the process that sends a hostile one never holds its paths as objects.
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/msgpack_writer.hpp"

namespace qv::testing {

inline std::vector<std::uint8_t> git_stage_payload(const std::string& request_id, const std::string& project_id,
                                                   std::uint64_t count, std::size_t len) {
  std::vector<std::uint8_t> out;
  proto::Writer w(out);
  w.variant_head("workspace_request");
  w.map_header(5);
  w.key("request_id");
  w.str(request_id);
  w.key("project_id");
  w.str(project_id);
  w.key("deadline_unix_ms");
  w.uint(~0ULL);
  w.key("idempotency_key");
  w.nil();
  w.key("operation");
  w.map_header(2);
  w.key("op");
  w.str("git_stage");
  w.key("args");
  w.map_header(1);
  w.key("paths");
  w.array_header(count);
  if (len == 0) {
    out.insert(out.end(), count, 0xa0);  // an empty fixstr each
  } else {
    const std::string path(len, 'p');
    for (std::uint64_t i = 0; i < count; ++i) w.str(path);
  }
  return out;
}

}  // namespace qv::testing
