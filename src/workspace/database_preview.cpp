// The database branch. Until schemas are read, no database can be previewed, and read_file goes
// on with the file as with any database it cannot open.
#include "workspace/preview_hooks.hpp"

namespace qv::workspace {

std::optional<proto::DatabasePreview> preview_database(const std::string&, std::string_view, uint64_t) {
  return std::nullopt;
}

}  // namespace qv::workspace
