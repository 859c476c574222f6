#pragma once
// The walk every archive lister shares: the budget, cancellation, name normalisation, the entry
// limit and the has_more flag. Internal to the listers.
#include <cstdint>
#include <optional>
#include <string>

#include "base/function_ref.hpp"
#include "workspace/archive_listing.hpp"

namespace qv::workspace {

// One entry as a format reader gives it.
struct RawEntry {
  std::string name;  // valid UTF-8, not yet normalised
  bool is_directory = false;
  uint64_t size = 0;
  std::optional<int64_t> modified_unix_seconds;
};

struct WalkStep {
  enum class Kind : uint8_t {
    Entry,
    End,
    // The next entry could not be read. Ends a tar walk that kept entries with has_more; any
    // other walk fails.
    ReadFailed,
    // Fails the listing even after kept entries (a zip entry or a tar name that cannot be read).
    Unreadable,
    // The next entry would cost more than the reader's limits allow: ends the walk with has_more.
    Limited,
  };
  Kind kind = Kind::End;
  RawEntry entry;
};

// Sequential reads through a source, a window at a time; a short read is a failure.
class SourceCursor {
 public:
  SourceCursor(ByteSource& source, uint64_t at) : source_(source), pos_(at) {}
  // `n` bytes at the cursor, valid until the next call; nothing at the end or on an error.
  const uint8_t* take(size_t n);
  // Steps over `n` bytes, which must lie inside the source.
  bool skip(uint64_t n);
  uint64_t position() const { return pos_; }

 private:
  static constexpr size_t kWindow = 65536;
  ByteSource& source_;
  uint64_t pos_;
  uint64_t window_at_ = 0;
  std::vector<uint8_t> window_;
};

enum class ReadFailure : uint8_t { Fails, EndsWalkOnceEntriesKept };

// Starts the clock (call it right after the archive is opened) and walks `next` to the end, the
// entry limit, the budget or a cancellation.
WsResult<ArchiveListing> walk_archive(const WalkOptions& options, FunctionRef<WalkStep()> next, ReadFailure failure);

}  // namespace qv::workspace
