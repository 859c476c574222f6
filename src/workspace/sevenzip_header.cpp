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
  kEncodedHeader = 0x17,
};

// libarchive refuses folders of more coders than this.
constexpr uint64_t kMaxCoders = 4;

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool byte(uint8_t& out) {
    if (pos_ >= bytes_.size()) return false;
    out = bytes_[pos_++];
    return true;
  }
  bool peek(uint8_t& out) const {
    if (pos_ >= bytes_.size()) return false;
    out = bytes_[pos_];
    return true;
  }
  bool expect(uint8_t id) {
    uint8_t b = 0;
    return byte(b) && b == id;
  }
  bool skip(uint64_t n) {
    if (n > bytes_.size() - pos_) return false;
    pos_ += static_cast<std::size_t>(n);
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
  // A bit vector of `n` bits, most significant first; the number of bits set.
  bool bits(uint64_t n, uint64_t& set) {
    set = 0;
    const uint64_t len = n / 8 + (n % 8 != 0);
    if (len > bytes_.size() - pos_) return false;
    for (uint64_t i = 0; i < n; ++i) set += (bytes_[pos_ + i / 8] >> (7 - i % 8)) & 1;
    pos_ += static_cast<std::size_t>(len);
    return true;
  }
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;
};

struct Folder {
  uint64_t out_streams = 0;
  bool has_digest = false;
  uint64_t unpack_size = 0;  // of its last unbound output, the folder's result
};

class Survey {
 public:
  Survey(std::span<const uint8_t> bytes, uint64_t budget) : in_(bytes), budget_(budget), header_bytes_(bytes.size()) {}

  bool header() {
    uint8_t id = 0;
    if (!in_.expect(kHeader) || !in_.byte(id)) return false;
    if (id == kArchiveProperties) {
      for (;;) {
        uint8_t type = 0;
        uint64_t size = 0;
        if (!in_.byte(type)) return false;
        if (type == kEnd) break;
        if (!in_.number(size) || !in_.skip(size)) return false;
      }
      if (!in_.byte(id)) return false;
    }
    if (id == kAdditionalStreamsInfo) return false;  // libarchive reads no such archive
    if (id == kMainStreamsInfo) {
      if (!streams_info() || !in_.byte(id)) return false;
    }
    if (id == kEnd) return true;
    // Only the number of files matters: what follows it is bounded by it and the header's size.
    return id == kFilesInfo && in_.number(counts_.files) && within_budget();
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
  std::span<const uint8_t> rest() const { return in_.rest(); }

 private:
  bool within_budget() const { return sevenzip_directory_cost(counts_, header_bytes_) <= budget_; }
  // `n` more of a count; false once the whole costs more than the budget.
  bool add(uint64_t& count, uint64_t n) {
    if (n > budget_) return false;
    count += n;
    return within_budget();
  }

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
      if (!in_.byte(flags) || (flags & 0x80) != 0 || !in_.skip(flags & 0x0F)) return false;
      uint64_t ins = 1, outs = 1;
      if ((flags & 0x10) != 0 && (!in_.number(ins) || !in_.number(outs))) return false;
      if (!add(counts_.coder_streams, ins) || !add(counts_.coder_streams, outs)) return false;
      in_streams += ins;
      out_streams += outs;
      uint64_t props = 0;
      if ((flags & 0x20) != 0 && (!in_.number(props) || !in_.skip(props))) return false;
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
    return true;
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
      }
    }
    uint8_t id = 0;
    if (!in_.byte(id)) return false;
    if (id == kEnd) return true;
    if (id != kCrc) return false;
    uint8_t all = 0;
    if (!in_.byte(all)) return false;
    std::vector<bool> defined(static_cast<std::size_t>(n), true);
    if (all == 0) {
      const std::span<const uint8_t> at = in_.rest();
      uint64_t set = 0;
      if (!in_.bits(n, set)) return false;
      for (uint64_t i = 0; i < n; ++i) defined[i] = ((at[i / 8] >> (7 - i % 8)) & 1) != 0;
    }
    for (uint64_t i = 0; i < n; ++i) {
      folders_[first + i].has_digest = defined[i];
      if (defined[i] && !in_.skip(4)) return false;
    }
    return in_.expect(kEnd);
  }

  bool substreams_info() {
    std::vector<uint64_t> per_folder(folders_.size(), 1);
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
      for (uint64_t n : per_folder) {
        for (uint64_t k = 1; k < n; ++k) {
          uint64_t size = 0;
          if (!in_.number(size)) return false;
        }
      }
      if (!in_.byte(id)) return false;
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

  Cursor in_;
  uint64_t budget_;
  uint64_t header_bytes_;
  SevenZipCounts counts_;
  std::vector<Folder> folders_;
  std::vector<bool> bound_outputs_;
  bool has_substreams_ = false;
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

uint64_t sevenzip_directory_cost(const SevenZipCounts& c, uint64_t header_bytes) {
  // Each term saturates well below overflow: every count is checked against the budget first.
  auto times = [](uint64_t n, uint64_t each) { return n > UINT64_MAX / each ? UINT64_MAX / 8 : n * each; };
  return times(header_bytes, 3) + times(c.pack_streams, 48) + times(c.folders, 320) + times(c.coder_streams, 48) +
         times(c.unpack_streams, 40) + times(c.files, 128);
}

std::optional<SevenZipCounts> survey_7z_header(std::span<const uint8_t> header, uint64_t budget) {
  Survey s(header, budget);
  if (!s.header()) return std::nullopt;
  return s.counts();
}

std::optional<SevenZipEncodedHeader> survey_7z_encoded_header(std::span<const uint8_t> header, uint64_t budget) {
  if (header.empty() || header[0] != kEncodedHeader) return std::nullopt;
  const auto streams = header.subspan(1);
  Survey s(streams, budget);
  if (!s.streams_info() || s.folders().empty() || s.counts().pack_streams == 0) return std::nullopt;
  return SevenZipEncodedHeader{s.counts(), streams.first(streams.size() - s.rest().size()), s.has_substreams(),
                               s.folders().front().unpack_size};
}

}  // namespace qv::workspace
