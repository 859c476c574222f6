#include "workspace/sevenzip_header.hpp"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace qv::workspace {

namespace {

constexpr uint8_t kSignature[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

// Property ids of the header.
enum : uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreamsInfo = 0x03,
  kMainStreamsInfo = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreamsInfo = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kAnti = 0x10,
  kName = 0x11,
  kCTime = 0x12,
  kATime = 0x13,
  kMTime = 0x14,
  kAttributes = 0x15,
  kDummy = 0x19,
};

// libarchive refuses folders of more coders than this.
constexpr uint64_t kMaxCoders = 4;
// Coder ids, as the header spells them (big-endian).
constexpr uint64_t kCopy = 0x00, kDelta = 0x03, kArm64 = 0x0A, kRiscv = 0x0B, kLzma2 = 0x21, kLzma = 0x030101,
                   kPpmd = 0x030401, kBzip2 = 0x040202, kDeflate = 0x040108, kX86 = 0x03030103, kBcj2 = 0x0303011B,
                   kPowerPc = 0x03030205, kIa64 = 0x03030401, kArm = 0x03030501, kArmThumb = 0x03030701,
                   kSparc = 0x03030805;
// Enough of a coder's properties to tell the 5 bytes LZMA and PPMd read from more.
constexpr std::size_t kPropertiesKept = 6;
// A decoder's own state (LZMA's probabilities, deflate's window, a branch filter's look-ahead) and
// libarchive's buffers for it.
constexpr uint64_t kDecoderOverhead = 1 << 20;
// bzip2's decoder at its largest block size (900 kB) takes 3.7 MB.
constexpr uint64_t kBzip2Memory = 4 << 20;
// libarchive's smallest read buffer for a header, and the pieces it copies the names out in.
constexpr uint64_t kLibarchiveHeaderPiece = 65536;

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A position in the run of all folders' outputs that a sum of declared sizes reached by
// saturating (or reached exactly, which no real archive does): beyond every limit. Two such
// positions are never subtracted, or a span of gigabytes would count as nothing.
constexpr uint64_t kBeyond = UINT64_MAX;

// Reads a header from its pieces.
class Cursor {
 public:
  explicit Cursor(SevenZipPieces pieces) : pieces_(pieces) {}
  // From now on every byte read is appended to `into` too.
  void keep(std::vector<uint8_t>& into) { keep_ = &into; }
  uint64_t kept() const { return keep_ ? keep_->size() : 0; }
  bool byte(uint8_t& out) {
    if (!fill()) return false;
    out = piece_[pos_];
    take(1);
    return true;
  }
  bool expect(uint8_t id) {
    uint8_t b = 0;
    return byte(b) && b == id;
  }
  bool skip(uint64_t n) {
    while (n > 0) {
      if (!fill()) return false;
      const auto k = static_cast<std::size_t>(std::min<uint64_t>(n, piece_.size() - pos_));
      take(k);
      n -= k;
    }
    return true;
  }
  bool u32(uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      uint8_t b = 0;
      if (!byte(b)) return false;
      out |= static_cast<uint32_t>(b) << (8 * i);
    }
    return true;
  }
  // The format's variable-length number: the first byte's leading 1 bits count the bytes after it.
  bool number(uint64_t& out) {
    uint8_t first = 0;
    if (!byte(first)) return false;
    out = 0;
    uint8_t mask = 0x80;
    for (int i = 0; i < 8; ++i) {
      if ((first & mask) == 0) {
        out |= static_cast<uint64_t>(first & (mask - 1)) << (8 * i);
        return true;
      }
      uint8_t next = 0;
      if (!byte(next)) return false;
      out |= static_cast<uint64_t>(next) << (8 * i);
      mask >>= 1;
    }
    return true;
  }
  // A bit vector of `n` bits, most significant first, each handed to `each(index, set)`; `set`
  // counts the bits set.
  template <class F>
  bool bits(uint64_t n, uint64_t& set, F&& each) {
    set = 0;
    uint8_t b = 0;
    for (uint64_t i = 0; i < n; ++i) {
      if (i % 8 == 0 && !byte(b)) return false;
      const bool on = ((b >> (7 - i % 8)) & 1) != 0;
      set += on;
      each(i, on);
    }
    return true;
  }
  bool bits(uint64_t n, uint64_t& set) {
    return bits(n, set, [](uint64_t, bool) {});
  }

 private:
  bool fill() {
    while (pos_ == piece_.size()) {
      if (ended_) return false;
      piece_ = pieces_();
      pos_ = 0;
      ended_ = piece_.empty();
    }
    return true;
  }
  void take(std::size_t n) {
    if (keep_)
      keep_->insert(keep_->end(), piece_.begin() + static_cast<ptrdiff_t>(pos_),
                    piece_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
  }

  SevenZipPieces pieces_;
  std::vector<uint8_t>* keep_ = nullptr;
  std::span<const uint8_t> piece_;
  std::size_t pos_ = 0;
  bool ended_ = false;
};

struct Folder {
  uint64_t out_streams = 0;
  bool has_digest = false;
  uint64_t unpack_size = 0;  // of its last unbound output, the folder's result
  uint64_t packed_streams = 0;
  uint64_t coder_memory = 0;  // its decoders'
  bool bcj2 = false;
  uint64_t all_unpack = 0;  // of all its outputs
  uint64_t memory = 0;      // what decoding it takes
};

// One of a folder's output's streams, as the files with a stream take them in turn.
struct Stream {
  uint64_t size = 0;
  std::size_t folder = 0;
  uint64_t end = 0;  // where it ends in the run of all folders' outputs; kBeyond when past them
};

class Survey {
 public:
  Survey(SevenZipPieces pieces, uint64_t budget, uint64_t decode_limit = 0)
      : in_(pieces), budget_(budget), decode_limit_(decode_limit) {}

  bool header() {
    uint8_t id = 0;
    if (!in_.expect(kHeader) || !in_.byte(id)) return false;
    if (id == kArchiveProperties) {
      for (;;) {
        uint8_t type = 0;
        uint64_t size = 0;
        if (!in_.byte(type)) return false;
        if (type == kEnd) break;
        // libarchive 3.6 reads a property's size but not its bytes, later versions step over
        // them: only an empty property reads alike in both.
        if (!in_.number(size) || size != 0) return false;
      }
      if (!in_.byte(id)) return false;
    }
    if (id == kAdditionalStreamsInfo) return false;  // libarchive reads no such archive
    if (id == kMainStreamsInfo) {
      if (!streams_info() || !in_.byte(id)) return false;
    }
    if (id == kEnd) return true;
    return id == kFilesInfo && files_info() && in_.expect(kEnd);
  }

  // The streams of a packed header, kept in `streams`.
  bool encoded_header(std::vector<uint8_t>& streams) {
    if (!in_.expect(kSevenZipEncodedHeader)) return false;
    in_.keep(streams);
    return streams_info() && !folders_.empty() && counts_.pack_streams != 0;
  }

  bool streams_info() {
    uint8_t id = 0;
    if (!in_.byte(id)) return false;
    if (id == kPackInfo) {
      if (!pack_info() || !in_.byte(id)) return false;
    }
    if (id == kUnpackInfo) {
      if (!unpack_info() || !in_.byte(id)) return false;
    }
    if (id == kSubStreamsInfo) {
      has_substreams_ = true;
      if (!substreams_info() || !in_.byte(id)) return false;
    } else if (!add(counts_.unpack_streams, folders_.size())) {  // one stream per folder
      return false;
    }
    return id == kEnd;
  }

  const SevenZipCounts& counts() const { return counts_; }
  const std::vector<Folder>& folders() const { return folders_; }
  bool has_substreams() const { return has_substreams_; }
  uint64_t reads_within_limits() const { return reads_; }

 private:
  bool within_budget() const { return sevenzip_directory_cost(counts_, in_.kept()) <= budget_; }
  // `n` more of a count; false once the whole costs more than the budget.
  bool add(uint64_t& count, uint64_t n) {
    if (n > budget_) return false;
    count += n;
    return within_budget();
  }
  // `n` bytes copied out of the header whole.
  bool copied(uint64_t n) {
    counts_.copied_bytes = saturating_add(counts_.copied_bytes, n);
    return within_budget();
  }
  // `n` bytes libarchive reads at once.
  bool read_at_once(uint64_t n) {
    counts_.largest_read = std::max(counts_.largest_read, n);
    return within_budget();
  }
  // `n` bytes libarchive reads at once and steps over.
  bool skipped(uint64_t n) { return read_at_once(n) && in_.skip(n); }

  bool digests(uint64_t n) {
    uint8_t all = 0;
    if (!in_.byte(all)) return false;
    uint64_t defined = n;
    if (all == 0 && !in_.bits(n, defined)) return false;
    return defined <= budget_ && in_.skip(4 * defined);
  }

  bool pack_info() {
    uint64_t position = 0, n = 0;
    if (!in_.number(position) || !in_.number(n) || !add(counts_.pack_streams, n)) return false;
    uint8_t id = 0;
    if (!in_.byte(id)) return false;
    if (id == kEnd) return true;
    if (id != kSize) return false;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t size = 0;
      if (!in_.number(size)) return false;
      pack_sizes_.push_back(size);
    }
    if (!in_.byte(id)) return false;
    if (id == kEnd) return true;
    return id == kCrc && digests(n) && in_.expect(kEnd);
  }

  bool folder(Folder& f) {
    uint64_t coders = 0;
    if (!in_.number(coders) || coders == 0 || coders > kMaxCoders) return false;
    uint64_t in_streams = 0, out_streams = 0;
    for (uint64_t i = 0; i < coders; ++i) {
      uint8_t flags = 0;
      if (!in_.byte(flags) || (flags & 0x80) != 0) return false;
      SevenZipCoder coder;
      for (int k = 0; k < (flags & 0x0F); ++k) {
        uint8_t b = 0;
        if (!in_.byte(b)) return false;
        coder.known_id = coder.known_id && k < 8;
        coder.id = coder.id << 8 | b;
      }
      uint64_t ins = 1, outs = 1;
      if ((flags & 0x10) != 0 && (!in_.number(ins) || !in_.number(outs))) return false;
      if (!add(counts_.coder_streams, ins) || !add(counts_.coder_streams, outs)) return false;
      in_streams += ins;
      out_streams += outs;
      std::array<uint8_t, kPropertiesKept> head{};
      uint64_t props = 0;
      if ((flags & 0x20) != 0) {
        // Read at once and copied out.
        if (!in_.number(props) || !copied(props) || !read_at_once(props)) return false;
        for (uint64_t k = 0; k < props && k < head.size(); ++k) {
          if (!in_.byte(head[k])) return false;
        }
        if (props > head.size() && !in_.skip(props - head.size())) return false;
      }
      coder.properties =
          std::span<const uint8_t>(head).first(static_cast<std::size_t>(std::min<uint64_t>(props, head.size())));
      f.coder_memory = saturating_add(f.coder_memory, sevenzip_coder_memory(coder));
      f.bcj2 = f.bcj2 || (coder.known_id && coder.id == kBcj2);
    }
    if (out_streams == 0 || in_streams < out_streams - 1) return false;
    const uint64_t pairs = out_streams - 1;
    bound_outputs_.assign(out_streams, false);
    for (uint64_t i = 0; i < pairs; ++i) {
      uint64_t in_index = 0, out_index = 0;
      if (!in_.number(in_index) || !in_.number(out_index) || in_index >= in_streams || out_index >= out_streams) {
        return false;
      }
      bound_outputs_[out_index] = true;
    }
    const uint64_t packed = in_streams - pairs;
    for (uint64_t i = 0; packed > 1 && i < packed; ++i) {
      uint64_t index = 0;
      if (!in_.number(index)) return false;
    }
    f.out_streams = out_streams;
    f.packed_streams = packed;
    return true;
  }

  // What decoding `f` takes, whose packed streams are the next ones.
  void price(Folder& f) {
    uint64_t m = saturating_add(f.coder_memory, kDecoderOverhead);
    if (f.bcj2) {
      // libarchive first decodes BCJ2's side streams whole into memory: as large as the folder's
      // outputs, or as its packed streams where it takes them as they are.
      m = saturating_add(m, f.all_unpack);
      for (uint64_t k = 0; k < f.packed_streams; ++k) {
        const uint64_t at = packs_taken_ + k;
        m = saturating_add(m, at < pack_sizes_.size() ? pack_sizes_[at] : UINT64_MAX);
      }
    }
    packs_taken_ = saturating_add(packs_taken_, f.packed_streams);
    f.memory = m;
  }

  bool unpack_info() {
    uint64_t n = 0;
    uint8_t external = 0;
    if (!in_.expect(kFolder) || !in_.number(n) || !add(counts_.folders, n)) return false;
    if (!in_.byte(external) || external != 0) return false;
    const std::size_t first = folders_.size();
    folders_.resize(first + static_cast<std::size_t>(n));
    std::vector<std::vector<bool>> bound(static_cast<std::size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
      if (!folder(folders_[first + i])) return false;
      bound[i] = std::move(bound_outputs_);
    }
    if (!in_.expect(kCodersUnpackSize)) return false;
    for (uint64_t i = 0; i < n; ++i) {
      Folder& f = folders_[first + i];
      for (uint64_t k = 0; k < f.out_streams; ++k) {
        uint64_t size = 0;
        if (!in_.number(size)) return false;
        if (!bound[i][k]) f.unpack_size = size;
        f.all_unpack = saturating_add(f.all_unpack, size);
      }
      price(f);
    }
    uint8_t id = 0;
    if (!in_.byte(id)) return false;
    if (id == kEnd) return true;
    if (id != kCrc) return false;
    uint8_t all = 0;
    if (!in_.byte(all)) return false;
    std::vector<bool> defined(static_cast<std::size_t>(n), true);
    uint64_t set = 0;
    if (all == 0 && !in_.bits(n, set, [&](uint64_t i, bool on) { defined[i] = on; })) return false;
    for (uint64_t i = 0; i < n; ++i) {
      folders_[first + i].has_digest = defined[i];
      if (defined[i] && !in_.skip(4)) return false;
    }
    return in_.expect(kEnd);
  }

  bool substreams_info() {
    std::vector<uint64_t> per_folder(folders_.size(), 1);
    folder_at_.assign(folders_.size() + 1, 0);
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      folder_at_[i + 1] = saturating_add(folder_at_[i], folders_[i].unpack_size);
    }
    auto stream = [&](std::size_t folder, uint64_t offset, uint64_t size) {
      streams_.push_back(Stream{size, folder, saturating_add(folder_at_[folder], saturating_add(offset, size))});
    };
    uint8_t id = 0;
    if (!in_.byte(id)) return false;
    if (id == kNumUnpackStream) {
      for (auto& n : per_folder) {
        if (!in_.number(n) || !add(counts_.unpack_streams, n)) return false;
      }
      if (!in_.byte(id)) return false;
    } else if (!add(counts_.unpack_streams, per_folder.size())) {
      return false;
    }
    if (id == kSize) {
      for (std::size_t i = 0; i < per_folder.size(); ++i) {
        if (per_folder[i] == 0) continue;
        uint64_t sum = 0;
        for (uint64_t k = 1; k < per_folder[i]; ++k) {
          uint64_t size = 0;
          if (!in_.number(size)) return false;
          stream(i, sum, size);
          sum = saturating_add(sum, size);
        }
        // The last stream is what is left of the folder, which libarchive 3.6 lets wrap around.
        if (sum > folders_[i].unpack_size) return false;
        stream(i, sum, folders_[i].unpack_size - sum);
      }
      if (!in_.byte(id)) return false;
    } else {
      for (std::size_t i = 0; i < per_folder.size(); ++i) {
        // Several streams without their sizes: libarchive 3.6 misplaces the sizes, later ones refuse.
        if (per_folder[i] > 1) return false;
        if (per_folder[i] == 1) stream(i, 0, folders_[i].unpack_size);
      }
    }
    if (id == kCrc) {
      uint64_t unknown = 0;
      for (std::size_t i = 0; i < per_folder.size(); ++i) {
        if (per_folder[i] != 1 || !folders_[i].has_digest) unknown += per_folder[i];
      }
      if (!digests(unknown) || !in_.byte(id)) return false;
    }
    return id == kEnd;
  }

  // The files' properties, each read the way libarchive reads it (it goes by a property's size
  // only for the names and for the properties it steps over).
  bool files_info() {
    uint64_t n = 0;
    if (!in_.number(n) || !add(counts_.files, n)) return false;
    uint64_t empty_streams = 0;
    bool empty_stream_seen = false, empty_file_seen = false, anti_seen = false, named = false, attributes_seen = false;
    std::vector<bool> streamless;  // files marked as having no stream
    std::vector<bool> links;       // files whose mode is a symbolic link's
    for (;;) {
      uint8_t type = 0;
      uint64_t size = 0;
      if (!in_.byte(type)) return false;
      if (type == kEnd) return link_targets(n, streamless, links) && plan_reads(n, streamless, links);
      if (!in_.number(size)) return false;
      switch (type) {
        case kEmptyStream:
          if (empty_stream_seen) return false;
          empty_stream_seen = true;
          streamless.assign(n, false);
          if (!in_.bits(n, empty_streams, [&](uint64_t i, bool on) { streamless[i] = on; })) return false;
          break;
        case kEmptyFile:
        case kAnti: {
          // Stepped over while no file is marked as having no stream.
          if (empty_streams == 0) {
            if (!skipped(size)) return false;
            break;
          }
          bool& seen = type == kEmptyFile ? empty_file_seen : anti_seen;
          uint64_t set = 0;
          if (seen || !in_.bits(empty_streams, set)) return false;
          seen = true;
          break;
        }
        case kCTime:
        case kATime:
        case kMTime:
          if (!times(n)) return false;
          break;
        case kName: {
          // One byte (libarchive ignores it), then the names, copied out whole.
          uint8_t external = 0;
          if (named || size == 0 || !in_.byte(external)) return false;
          named = true;
          const uint64_t bytes = size - 1;
          if (bytes % 2 != 0 || bytes / 4 < n || !copied(bytes) || !in_.skip(bytes)) return false;
          break;
        }
        case kAttributes:
          if (attributes_seen || !attributes(n, links)) return false;
          attributes_seen = true;
          break;
        case kDummy:
          if (size == 0) break;
          [[fallthrough]];
        default:
          if (!skipped(size)) return false;
          break;
      }
    }
  }

  bool times(uint64_t files) {
    uint8_t all = 0, external = 0;
    uint64_t defined = files;
    if (!in_.byte(all) || (all == 0 && !in_.bits(files, defined)) || !in_.byte(external)) return false;
    uint64_t index = 0;
    if (external != 0 && !in_.number(index)) return false;
    return in_.skip(8 * defined);
  }

  bool attributes(uint64_t files, std::vector<bool>& links) {
    uint8_t all = 0, external = 0;
    if (!in_.byte(all) || !in_.byte(external)) return false;
    std::vector<bool> defined(files, true);
    uint64_t set = 0;
    if (all == 0 && !in_.bits(files, set, [&](uint64_t i, bool on) { defined[i] = on; })) return false;
    links.assign(files, false);
    for (uint64_t i = 0; i < files; ++i) {
      if (!defined[i]) continue;
      uint32_t attribute = 0;
      if (!in_.u32(attribute)) return false;
      // The high 16 bits are a Unix mode, which libarchive 3.6 takes whatever the low ones say.
      links[i] = (attribute >> 16 & 0170000) == 0120000;
    }
    return true;
  }

  // libarchive reads a symbolic link's target, its entry's data, whole as it lists the entry.
  bool link_targets(uint64_t files, const std::vector<bool>& streamless, const std::vector<bool>& links) {
    if (links.empty()) return true;
    uint64_t stream = 0;
    for (uint64_t i = 0; i < files; ++i) {
      if (!streamless.empty() && streamless[i]) continue;
      if (links[i] && stream < streams_.size()) {
        counts_.link_bytes = saturating_add(counts_.link_bytes, streams_[stream].size);
      }
      ++stream;
    }
    return within_budget();
  }

  // How many of libarchive's entry reads stay within the decoding limit, with every folder they
  // decode fitting in what the tables leave of the budget. Each read first steps over the data
  // of the entry before, and a link's reads its own.
  bool plan_reads(uint64_t files, const std::vector<bool>& streamless, const std::vector<bool>& links) {
    const uint64_t tables = sevenzip_directory_cost(counts_, in_.kept());
    const uint64_t memory = tables < budget_ ? budget_ - tables : 0;
    const Stream* pending = nullptr;  // the data the next read steps over
    bool decoding = false;
    uint64_t from = 0;          // where decoding starts
    std::size_t unchecked = 0;  // the first folder not yet checked
    uint64_t next_stream = 0;
    for (uint64_t k = 0; k <= files; ++k) {
      const Stream* reach = decoding ? pending : nullptr;
      pending = nullptr;
      if (k < files && (streamless.empty() || !streamless[k])) {
        // libarchive refuses a header that gives more files a stream than it has.
        if (next_stream >= streams_.size()) return false;
        const Stream& s = streams_[next_stream++];
        if (s.size > 0 && !links.empty() && links[k]) {
          if (!decoding) {
            decoding = true;
            from = folder_at_[s.folder];
            unchecked = s.folder;
          }
          reach = &s;
        } else if (s.size > 0) {
          pending = &s;
        }
      }
      if (!reach) continue;
      // Decoding runs from the start of the first link's folder through the end of `reach`.
      bool within = reach->end != kBeyond && reach->end - from <= decode_limit_;
      for (; within && unchecked <= reach->folder; ++unchecked) within = folders_[unchecked].memory <= memory;
      if (!within) {
        reads_ = k;
        return true;
      }
    }
    reads_ = files + 1;
    return true;
  }

  Cursor in_;
  uint64_t budget_;
  uint64_t decode_limit_;
  SevenZipCounts counts_;
  std::vector<Folder> folders_;
  std::vector<bool> bound_outputs_;
  bool has_substreams_ = false;
  std::vector<uint64_t> pack_sizes_;
  uint64_t packs_taken_ = 0;  // by the folders so far
  std::vector<Stream> streams_;
  std::vector<uint64_t> folder_at_;  // where each folder's output starts in the run of all of them
  uint64_t reads_ = 1;               // of a header without files: the one that finds the end
};

}  // namespace

std::optional<SevenZipStart> read_7z_start(std::span<const uint8_t, kSevenZipStartBytes> bytes) {
  if (!std::equal(std::begin(kSignature), std::end(kSignature), bytes.begin())) return std::nullopt;
  if (crc32(0, bytes.data() + 12, 20) != le(bytes.data() + 8, 4)) return std::nullopt;
  const uint64_t offset = le(bytes.data() + 12, 8);
  const uint64_t size = le(bytes.data() + 20, 8);
  if (offset > UINT64_MAX - kSevenZipStartBytes) return std::nullopt;
  return SevenZipStart{kSevenZipStartBytes + offset, size};
}

uint64_t sevenzip_directory_cost(const SevenZipCounts& c, uint64_t held_bytes) {
  // Each term saturates well below overflow: every count is checked against the budget first.
  auto times = [](uint64_t n, uint64_t each) { return n > UINT64_MAX / each ? UINT64_MAX / 8 : n * each; };
  uint64_t cost = 0;
  // The header held whole: our copy, the one-file archive's copy and libarchive's read of it.
  cost = saturating_add(cost, times(held_bytes, 3));
  cost = saturating_add(cost, times(c.pack_streams, 48));
  cost = saturating_add(cost, times(c.folders, 320));
  cost = saturating_add(cost, times(c.coder_streams, 48));
  cost = saturating_add(cost, times(c.unpack_streams, 40));
  cost = saturating_add(cost, times(c.files, 128));
  cost = saturating_add(cost, c.copied_bytes);
  // libarchive's read buffer grows to the largest read, and is copied when it grows.
  cost = saturating_add(cost, times(std::max(c.largest_read, kLibarchiveHeaderPiece), 2));
  // A link's target grows by reallocation, and is copied into its entry.
  cost = saturating_add(cost, times(c.link_bytes, 2));
  return cost;
}

uint64_t sevenzip_coder_memory(const SevenZipCoder& coder) {
  if (!coder.known_id) return UINT64_MAX;
  const auto props = coder.properties;
  switch (coder.id) {
    case kCopy:
    case kDeflate:
    case kDelta:
    case kX86:
    case kBcj2:  // its side streams are the folder's
    case kPowerPc:
    case kIa64:
    case kArm:
    case kArmThumb:
    case kSparc:
    case kArm64:
    case kRiscv: return 0;
    case kBzip2: return kBzip2Memory;
    case kLzma:
      // liblzma takes a dictionary of at least 4 KiB.
      if (props.size() != 5) return UINT64_MAX;
      return std::max<uint64_t>(le(props.data() + 1, 4), 4096);
    case kLzma2: {
      if (props.size() != 1 || props[0] > 40) return UINT64_MAX;
      if (props[0] == 40) return UINT32_MAX;
      return uint64_t{2u | (props[0] & 1u)} << (props[0] / 2 + 11);
    }
    case kPpmd:
      // The model's size; libarchive reads the first 5 bytes of longer properties too.
      if (props.size() < 5) return UINT64_MAX;
      return le(props.data() + 1, 4);
    default: return UINT64_MAX;
  }
}

std::optional<SevenZipListing> survey_7z_header(SevenZipPieces header, uint64_t budget, uint64_t decode_limit) {
  Survey s(header, budget, decode_limit);
  if (!s.header()) return std::nullopt;
  return SevenZipListing{s.counts(), s.reads_within_limits()};
}

std::optional<SevenZipEncodedHeader> survey_7z_encoded_header(SevenZipPieces header, uint64_t budget) {
  SevenZipEncodedHeader out;
  Survey s(header, budget);
  if (!s.encoded_header(out.streams_info)) return std::nullopt;
  out.counts = s.counts();
  out.has_substreams = s.has_substreams();
  out.decoded_size = s.folders().front().unpack_size;
  out.decoder_memory = s.folders().front().memory;
  const uint64_t tables = sevenzip_directory_cost(out.counts, out.streams_info.size());
  if (tables > budget || out.decoder_memory > budget - tables) return std::nullopt;
  return out;
}

}  // namespace qv::workspace
