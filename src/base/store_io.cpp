#include "base/store_io.hpp"

#include <fmt/format.h>

#include "base/state_dir.hpp"

namespace qv {

namespace fs = std::filesystem;

Result<std::optional<std::string>> read_store_file_uncontexted(const fs::path& path, uint64_t max_bytes) {
  const fs::path parent = path.parent_path();
  auto dir = StateDir::open_existing(parent.empty() ? fs::path(".") : parent);
  if (!dir) return fail(std::move(dir).error());
  if (!*dir) return std::optional<std::string>();
  return read_regular_file_at(**dir, path.filename().string(), max_bytes);
}

Result<std::optional<std::string>> read_store_file(const fs::path& path) {
  auto bytes = read_store_file_uncontexted(path, kMaxStoreFileBytes);
  if (!bytes) return fail(std::move(bytes).error().context(fmt::format("failed to read {}", path.string())));
  return bytes;
}

}  // namespace qv
