#pragma once
// What a 7z header declares, read before libarchive reads it. libarchive sizes its tables by the
// header's counts (entries, folders, streams), copies the names out whole and fills it all before
// the first entry is listed, so a header of a few bytes can cost gigabytes. These readers walk the
// header's structure as libarchive does, a piece at a time, and add up what libarchive would
// allocate; they decode nothing. Internal to the 7z lister.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/function_ref.hpp"

namespace qv::workspace {

inline constexpr std::size_t kSevenZipStartBytes = 32;
// The first byte of a header that is packed (kEncodedHeader).
inline constexpr uint8_t kSevenZipEncodedHeader = 0x17;

// The start header: where the header lies (from the start of the file) and how long it is.
struct SevenZipStart {
  uint64_t header_at = 0;
  uint64_t header_size = 0;
};
// Nothing unless the signature and the start header's CRC are right.
std::optional<SevenZipStart> read_7z_start(std::span<const uint8_t, kSevenZipStartBytes> bytes);

// A header's bytes in order, a piece at a time; an empty piece at its end or on a failure.
using SevenZipPieces = FunctionRef<std::span<const uint8_t>()>;

// What libarchive allocates by, summed over the whole header.
struct SevenZipCounts {
  uint64_t pack_streams = 0;
  uint64_t folders = 0;
  uint64_t coder_streams = 0;  // the folders' coders' input and output streams
  uint64_t unpack_streams = 0;
  uint64_t files = 0;
  uint64_t copied_bytes = 0;  // names and coder properties, copied out whole
  uint64_t largest_read = 0;  // the most header bytes asked for at once (a skipped property)
  uint64_t link_bytes = 0;    // the targets of symbolic links, read whole as their entries are listed
};

// What libarchive spends on a header declaring `counts`, in bytes, rounded up from its tables'
// sizes, plus `held_bytes` of header that are held whole (by us and by libarchive).
uint64_t sevenzip_directory_cost(const SevenZipCounts& counts, uint64_t held_bytes);

// A plain header (kHeader). Nothing when it is malformed, when libarchive versions would read it
// differently, or as soon as what it declares costs more than `budget` (checked after every count,
// so a huge count is never looped over).
std::optional<SevenZipCounts> survey_7z_header(SevenZipPieces header, uint64_t budget);

// An encoded header (kEncodedHeader): the streams that hold the real header, packed. Its bytes are
// kept, and counted in its cost.
struct SevenZipEncodedHeader {
  SevenZipCounts counts;
  std::vector<uint8_t> streams_info;  // the header without its first byte, reusable as main streams
  bool has_substreams = false;        // they say how each folder's output divides
  uint64_t decoded_size = 0;          // of the first folder, which holds the real header
};
std::optional<SevenZipEncodedHeader> survey_7z_encoded_header(SevenZipPieces header, uint64_t budget);

}  // namespace qv::workspace
