#pragma once
// Reading a whole store file: nothing when it does not exist, "failed to read {}" otherwise.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace qv {

// Stores are small; anything beyond this is not one of ours and is refused rather than read.
inline constexpr uint64_t kMaxStoreFileBytes = 16ull << 20;

Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);

}  // namespace qv
