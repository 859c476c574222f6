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

// The memory a folder's decoders take, by their ids and properties: an LZMA or LZMA2 dictionary
// and a PPMd model are as large as the properties say (up to 4 GiB), bzip2's is fixed, and BCJ2
// holds three of the folder's streams whole. Unknown coders and unreadable properties count as
// unbounded.
struct SevenZipCoder {
  uint64_t id = 0;
  bool known_id = true;  // the id fits in 8 bytes
  std::span<const uint8_t> properties;
};
uint64_t sevenzip_coder_memory(const SevenZipCoder& coder);

// What listing costs past the header. libarchive decodes nothing as it lists until an entry is a
// symbolic link with a target: the target is the entry's data, so it decodes the link's folder
// from its start to the end of it. From then on it decodes the data of every entry it steps over,
// folder after folder, the last entry's when it looks for the end.
struct SevenZipListing {
  SevenZipCounts counts;
  // How many of libarchive's entry reads (one per file, then one that finds the end) decode at
  // most the decoding limit, with every folder decoded so far fitting in what is left of the
  // budget; counts.files + 1 when all of them do.
  uint64_t reads_within_limits = 0;
};

// A plain header (kHeader). Nothing when it is malformed, when libarchive versions would read it
// differently, or as soon as what it declares costs more than `budget` (checked after every count,
// so a huge count is never looped over).
std::optional<SevenZipListing> survey_7z_header(SevenZipPieces header, uint64_t budget, uint64_t decode_limit);

// An encoded header (kEncodedHeader): the streams that hold the real header, packed. Its bytes are
// kept, and counted in its cost.
struct SevenZipEncodedHeader {
  SevenZipCounts counts;
  std::vector<uint8_t> streams_info;  // the header without its first byte, reusable as main streams
  bool has_substreams = false;        // they say how each folder's output divides
  uint64_t decoded_size = 0;          // of the first folder, which holds the real header
  uint64_t decoder_memory = 0;        // of the first folder, held while the real header is read
};
// Nothing as for a plain header, or when the first folder's decoders do not fit in the budget
// beside the tables.
std::optional<SevenZipEncodedHeader> survey_7z_encoded_header(SevenZipPieces header, uint64_t budget);

}  // namespace qv::workspace
