#pragma once
// Reading a whole store file: nothing when it does not exist, "failed to read {}" otherwise.
// The store's directory is opened as a StateDir (never through a link at its name) and the file
// without following a link or blocking, then checked to be a regular file: a link, FIFO or device
// planted in its place is a clear error instead of a read elsewhere or a hang.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace qv {

// Stores are small; anything beyond this is not one of ours and is refused rather than read.
inline constexpr uint64_t kMaxStoreFileBytes = 16ull << 20;

Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

// The same with its own size limit; the error is the bare cause, for callers that name the file
// in their own words.
Result<std::optional<std::string>> read_store_file_uncontexted(const std::filesystem::path& path, uint64_t max_bytes);

}  // namespace qv
