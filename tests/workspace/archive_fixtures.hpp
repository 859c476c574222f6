#pragma once
// Archives made in the tests: zip bytes by hand (exact dates, raw names, ZIP64 records), tar and
// 7z through libarchive's writer, gzip members with chosen header fields.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/thread_locale.hpp"
#include "workspace/archive_listing.hpp"

namespace qv::workspace::test {

using Bytes = std::vector<uint8_t>;

// An archive's bytes held in memory, for the listers.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  platform::SysResult<size_t> read_at(uint64_t offset, std::span<uint8_t> out) override {
    if (offset >= bytes_.size()) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), bytes_.size() - offset));
    std::copy_n(bytes_.data() + offset, n, out.data());
    return n;
  }

 private:
  std::span<const uint8_t> bytes_;
};

inline void le(Bytes& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void raw(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

constexpr uint16_t dos_date(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr uint16_t dos_time(int h, int m, int s) { return static_cast<uint16_t>((h << 11) | (m << 5) | (s / 2)); }

struct ZipItem {
  std::string name{};  // raw bytes
  uint16_t date = dos_date(2024, 2, 29);
  uint16_t time = dos_time(13, 45, 58);
  uint64_t size = 0;          // claimed uncompressed size; no data is stored
  bool zip64 = false;         // sizes and offset in a ZIP64 extra field
  bool bad_local = false;     // the local header loses its signature
  uint64_t offset_delta = 0;  // added to the recorded local header offset
};

struct ZipLayout {
  std::string prefix{};    // bytes before the archive (a stub)
  bool zip64_end = false;  // ZIP64 end record and locator, 16-bit fields saturated
  std::string comment{};
};

inline Bytes make_zip(const std::vector<ZipItem>& items, const ZipLayout& layout = {}) {
  Bytes out;
  raw(out, layout.prefix);
  const uint64_t base = out.size();
  // From the flags to the name's length, alike in local and central headers.
  auto shared_fields = [&](const ZipItem& it) {
    le(out, 0, 2);  // flags
    le(out, 0, 2);  // stored
    le(out, it.time, 2);
    le(out, it.date, 2);
    le(out, 0, 4);  // CRC-32
    le(out, 0, 4);  // compressed size: no data
    le(out, it.zip64 ? 0xFFFFFFFF : it.size, 4);
    le(out, it.name.size(), 2);
  };
  std::vector<uint64_t> offsets;
  for (const auto& it : items) {
    offsets.push_back(out.size() - base + it.offset_delta);
    le(out, it.bad_local ? 0x04034b51 : 0x04034b50, 4);
    le(out, 20, 2);
    shared_fields(it);
    le(out, 0, 2);
    raw(out, it.name);
  }
  const uint64_t cd_start = out.size() - base;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    Bytes extra;
    if (it.zip64) {
      le(extra, 1, 2);
      le(extra, 16, 2);
      le(extra, it.size, 8);
      le(extra, offsets[i], 8);
    }
    le(out, 0x02014b50, 4);
    le(out, 20, 2);
    le(out, 20, 2);
    shared_fields(it);
    le(out, extra.size(), 2);
    le(out, 0, 2);
    le(out, 0, 2);
    le(out, 0, 2);
    le(out, 0, 4);
    le(out, it.zip64 ? 0xFFFFFFFF : offsets[i], 4);
    raw(out, it.name);
    out.insert(out.end(), extra.begin(), extra.end());
  }
  const uint64_t cd_size = out.size() - base - cd_start;
  if (layout.zip64_end) {
    const uint64_t record = out.size() - base;
    le(out, 0x06064b50, 4);
    le(out, 44, 8);
    le(out, 45, 2);
    le(out, 45, 2);
    le(out, 0, 4);
    le(out, 0, 4);
    le(out, items.size(), 8);
    le(out, items.size(), 8);
    le(out, cd_size, 8);
    le(out, cd_start, 8);
    le(out, 0x07064b50, 4);
    le(out, 0, 4);
    le(out, record, 8);
    le(out, 1, 4);
  }
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, layout.zip64_end ? 0xFFFF : items.size(), 2);
  le(out, layout.zip64_end ? 0xFFFF : items.size(), 2);
  le(out, layout.zip64_end ? 0xFFFFFFFF : cd_size, 4);
  le(out, layout.zip64_end ? 0xFFFFFFFF : cd_start, 4);
  le(out, layout.comment.size(), 2);
  raw(out, layout.comment);
  return out;
}

struct Item {
  std::string name{};
  bool dir = false;
  uint64_t size = 0;  // bytes of data written
  std::optional<int64_t> mtime = 1700000000;
  bool noise = false;  // data that does not compress, instead of 'x's
  std::string link{};  // a symbolic link's target, when not empty
};

enum class Writer : uint8_t { Tar, SevenZip };

// Written under a UTF-8 locale, as the readers read them, with libarchive's writer `options` when
// given ("7zip:compression=deflate,7zip:compression-level=1").
inline Bytes write_archive(Writer kind, const std::vector<Item>& items, const char* options = nullptr) {
  platform::ScopedUtf8Ctype utf8;
  Bytes out;
  archive* w = archive_write_new();
  if (kind == Writer::Tar) {
    archive_write_set_format_pax_restricted(w);
  } else {
    archive_write_set_format_7zip(w);
    archive_write_set_bytes_in_last_block(w, 1);  // no zero padding after the header
  }
  if (options) archive_write_set_options(w, options);
  archive_write_open(
      w, &out, nullptr,
      [](archive*, void* ctx, const void* data, size_t n) -> la_ssize_t {
        auto* o = static_cast<Bytes*>(ctx);
        o->insert(o->end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  const std::string data(1 << 16, 'x');
  std::string noise(1 << 16, '\0');
  uint32_t seed = 1;
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 24);
  for (const auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    archive_entry_set_filetype(e, it.dir ? AE_IFDIR : !it.link.empty() ? AE_IFLNK : AE_IFREG);
    if (!it.link.empty()) archive_entry_set_symlink(e, it.link.c_str());
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(it.size));
    if (it.mtime) archive_entry_set_mtime(e, static_cast<time_t>(*it.mtime), 0);
    archive_write_header(w, e);
    for (uint64_t left = it.size; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, data.size()));
      archive_write_data(w, it.noise ? noise.data() : data.data(), n);
      left -= n;
    }
    archive_entry_free(e);
  }
  archive_write_close(w);
  archive_write_free(w);
  return out;
}

struct GzipFields {
  std::optional<std::string> fname{};
  uint32_t mtime = 0;
  std::optional<std::string> extra{};
  std::optional<std::string> comment{};
  bool header_crc = false;
  bool bad_header_crc = false;
  uint8_t reserved_flags = 0;
};

// One gzip member: the header as given, the deflated content, CRC-32 and ISIZE.
inline Bytes make_gzip(std::string_view content, const GzipFields& f = {}) {
  Bytes out = {0x1f, 0x8b, 8};
  uint8_t flags = f.reserved_flags;
  if (f.header_crc) flags |= 0x02;
  if (f.extra) flags |= 0x04;
  if (f.fname) flags |= 0x08;
  if (f.comment) flags |= 0x10;
  out.push_back(flags);
  le(out, f.mtime, 4);
  out.push_back(0);
  out.push_back(3);
  if (f.extra) {
    le(out, f.extra->size(), 2);
    raw(out, *f.extra);
  }
  if (f.fname) {
    raw(out, *f.fname);
    out.push_back(0);
  }
  if (f.comment) {
    raw(out, *f.comment);
    out.push_back(0);
  }
  if (f.header_crc)
    le(out, (crc32(0, out.data(), static_cast<uInt>(out.size())) & 0xFFFF) ^ (f.bad_header_crc ? 1 : 0), 2);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes buf(deflateBound(&z, static_cast<uLong>(content.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = buf.data();
  z.avail_out = static_cast<uInt>(buf.size());
  deflate(&z, Z_FINISH);
  out.insert(out.end(), buf.data(), buf.data() + z.total_out);
  deflateEnd(&z);
  le(out, crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())), 4);
  le(out, content.size(), 4);
  return out;
}

inline Bytes gzip_of(const Bytes& data) {
  return make_gzip(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// A 7z number: the first byte's leading 1 bits count the little-endian bytes after it.
inline void sevenzip_number(Bytes& out, uint64_t v) {
  int extra = 0;
  while (extra < 8 && v >= (uint64_t{1} << (7 * (extra + 1)))) ++extra;
  const uint8_t mask = static_cast<uint8_t>(0xFF00 >> extra);
  out.push_back(static_cast<uint8_t>(mask | (extra < 8 ? (v >> (8 * extra)) : 0)));
  le(out, v, extra);
}

// A 7z files record by hand: `count` empty files, named by `names` (UTF-8, ASCII only) or unnamed,
// with its closing kEnd.
inline Bytes sevenzip_files_info(uint64_t count, const std::vector<std::string>& names) {
  Bytes out = {0x05};  // kFilesInfo
  sevenzip_number(out, count);
  const uint64_t bitmap = (count + 7) / 8;
  for (uint8_t property : {uint8_t{0x0E}, uint8_t{0x0F}}) {  // kEmptyStream, kEmptyFile: every one
    out.push_back(property);
    sevenzip_number(out, bitmap);
    out.insert(out.end(), bitmap, 0xFF);
  }
  if (!names.empty()) {
    Bytes utf16 = {0x00};  // not external
    for (const auto& n : names) {
      for (char c : n) le(utf16, static_cast<uint8_t>(c), 2);
      le(utf16, 0, 2);
    }
    out.push_back(0x11);  // kName
    sevenzip_number(out, utf16.size());
    out.insert(out.end(), utf16.begin(), utf16.end());
  }
  out.push_back(0x00);
  return out;
}

// `data` as an LZMA2 stream of stored chunks, which any dictionary size decodes.
inline Bytes lzma2_stored(const Bytes& data) {
  Bytes out;
  for (size_t at = 0; at < data.size(); at += 65536) {
    const size_t n = std::min<size_t>(65536, data.size() - at);
    out.push_back(at == 0 ? 0x01 : 0x02);  // stored, the first resetting the dictionary
    out.push_back(static_cast<uint8_t>((n - 1) >> 8));
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
  }
  out.push_back(0x00);
  return out;
}

// A folder's coder as the header spells it: Copy, or LZMA2 with the dictionary size byte
// `dictionary` (40: 4 GiB).
inline Bytes copy_coder() { return {0x01, 0x00}; }
inline Bytes lzma2_coder(uint8_t dictionary) { return {0x21, 0x21, 0x01, dictionary}; }

// A 7z archive: the start header, `packed_data` (the packed streams) and `header`.
inline Bytes make_7z_around(const Bytes& packed_data, const Bytes& header) {
  Bytes start = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x04};
  Bytes tail;
  le(tail, packed_data.size(), 8);
  le(tail, header.size(), 8);
  le(tail, crc32(0, header.data(), static_cast<uInt>(header.size())), 4);
  le(start, crc32(0, tail.data(), static_cast<uInt>(tail.size())), 4);
  start.insert(start.end(), tail.begin(), tail.end());
  start.insert(start.end(), packed_data.begin(), packed_data.end());
  start.insert(start.end(), header.begin(), header.end());
  return start;
}

// A 7z archive around `header`, plain or packed by the Copy coder (so the header can be anything,
// and still be read through libarchive's decoding), or by LZMA2 in stored chunks under
// `lzma2_coder`'s dictionary.
inline Bytes make_7z(Bytes header, bool packed, const Bytes& coder = copy_coder()) {
  Bytes packed_data;
  if (packed) {
    packed_data = coder == copy_coder() ? header : lzma2_stored(header);
    Bytes encoded = {0x17, 0x06, 0x00, 0x01, 0x09};  // kEncodedHeader; kPackInfo at 0, one stream, kSize
    sevenzip_number(encoded, packed_data.size());
    encoded.insert(encoded.end(), {0x00, 0x07, 0x0B, 0x01, 0x00, 0x01});  // one folder of one coder
    encoded.insert(encoded.end(), coder.begin(), coder.end());
    encoded.push_back(0x0C);  // kCodersUnpackSize
    sevenzip_number(encoded, header.size());
    encoded.insert(encoded.end(), {0x00, 0x00});  // kEnd of the unpack info, of the streams
    header = std::move(encoded);
  }
  return make_7z_around(packed_data, header);
}

// A 7z archive by hand: `count` empty files as above, the header plain or packed.
inline Bytes make_7z_of_empty_files(uint64_t count, const std::vector<std::string>& names, bool packed,
                                    const Bytes& coder = copy_coder()) {
  Bytes header = {0x01};  // kHeader
  const Bytes files = sevenzip_files_info(count, names);
  header.insert(header.end(), files.begin(), files.end());
  header.push_back(0x00);
  return make_7z(std::move(header), packed, coder);
}

// A run of a solid block's output: `zeros` zero bytes, then `text`.
struct Run {
  uint64_t zeros = 0;
  std::string text{};
};
inline uint64_t size_of(const std::vector<Run>& runs) {
  uint64_t n = 0;
  for (const auto& r : runs) n += r.zeros + r.text.size();
  return n;
}

// The runs as raw DEFLATE, made a window at a time: gigabytes of zeros pack into a few hundred KB.
inline Bytes deflated(const std::vector<Run>& runs) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out;
  std::vector<uint8_t> buf(1 << 16);
  const std::vector<uint8_t> zeros(1 << 16, 0);
  auto feed = [&](const uint8_t* p, size_t n, int flush) {
    z.next_in = const_cast<uint8_t*>(p);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.insert(out.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  for (const auto& r : runs) {
    for (uint64_t left = r.zeros; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
      feed(zeros.data(), n, Z_NO_FLUSH);
      left -= n;
    }
    feed(reinterpret_cast<const uint8_t*>(r.text.data()), r.text.size(), Z_NO_FLUSH);
  }
  feed(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}
inline Bytes deflate_coder() { return {0x03, 0x04, 0x01, 0x08}; }

// A file of a solid block: its share of the block's output (none: an empty file), and whether it
// is a symbolic link (its share being its target).
struct SolidFile {
  std::string name{};  // ASCII
  uint64_t size = 0;
  bool link = false;
};

// A 7z archive by hand with a plain header: `files` in one folder of `coder` over `packed`, which
// decodes to `unpacked` bytes, the files' data in turn. No digests, no times. Before that folder,
// one unused Copy folder (no packed bytes, no files) for each of `unused_copy_folders`, declaring
// that many unpacked bytes.
inline Bytes make_solid_7z(const Bytes& coder, const Bytes& packed, uint64_t unpacked,
                           const std::vector<SolidFile>& files, const std::vector<uint64_t>& unused_copy_folders = {}) {
  const uint64_t folders = unused_copy_folders.size() + 1;
  Bytes h = {0x01, 0x04, 0x06, 0x00};  // kHeader, kMainStreamsInfo; kPackInfo at 0
  sevenzip_number(h, folders);         // a packed stream per folder
  h.push_back(0x09);                   // kSize
  for (size_t i = 0; i < unused_copy_folders.size(); ++i) sevenzip_number(h, 0);
  sevenzip_number(h, packed.size());
  h.insert(h.end(), {0x00, 0x07, 0x0B});  // kEnd; kUnpackInfo, kFolder
  sevenzip_number(h, folders);
  h.push_back(0x00);  // not external
  for (size_t i = 0; i < unused_copy_folders.size(); ++i) {
    h.push_back(0x01);  // one coder
    const Bytes copy = copy_coder();
    h.insert(h.end(), copy.begin(), copy.end());
  }
  h.push_back(0x01);
  h.insert(h.end(), coder.begin(), coder.end());
  h.push_back(0x0C);  // kCodersUnpackSize
  for (uint64_t declared : unused_copy_folders) sevenzip_number(h, declared);
  sevenzip_number(h, unpacked);
  h.push_back(0x00);
  std::vector<uint64_t> sizes;
  for (const auto& f : files)
    if (f.size > 0) sizes.push_back(f.size);
  h.insert(h.end(), {0x08, 0x0D});  // kSubStreamsInfo, kNumUnpackStream
  for (size_t i = 0; i < unused_copy_folders.size(); ++i) sevenzip_number(h, 0);
  sevenzip_number(h, sizes.size());
  h.push_back(0x09);  // kSize: all but the last, which is the rest
  for (size_t i = 0; i + 1 < sizes.size(); ++i) sevenzip_number(h, sizes[i]);
  h.insert(h.end(), {0x00, 0x00});  // kEnd of the substreams, of the streams
  h.push_back(0x05);                // kFilesInfo
  sevenzip_number(h, files.size());
  if (sizes.size() < files.size()) {
    Bytes streamless((files.size() + 7) / 8, 0);
    for (size_t i = 0; i < files.size(); ++i)
      if (files[i].size == 0) streamless[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    const Bytes empty_files((files.size() - sizes.size() + 7) / 8, 0xFF);
    for (const auto& [property, bits] : {std::pair{uint8_t{0x0E}, streamless}, std::pair{uint8_t{0x0F}, empty_files}}) {
      h.push_back(property);  // kEmptyStream, kEmptyFile
      sevenzip_number(h, bits.size());
      h.insert(h.end(), bits.begin(), bits.end());
    }
  }
  Bytes names = {0x00};  // not external
  for (const auto& f : files) {
    for (char c : f.name) le(names, static_cast<uint8_t>(c), 2);
    le(names, 0, 2);
  }
  h.push_back(0x11);  // kName
  sevenzip_number(h, names.size());
  h.insert(h.end(), names.begin(), names.end());
  h.push_back(0x15);  // kAttributes, all defined, not external: a Unix mode in the high 16 bits
  sevenzip_number(h, 2 + 4 * files.size());
  h.insert(h.end(), {0x01, 0x00});
  for (const auto& f : files) le(h, 0x8000 | uint64_t{f.link ? 0120777u : 0100644u} << 16, 4);
  h.insert(h.end(), {0x00, 0x00});  // kEnd of the files, of the header
  return make_7z_around(packed, h);
}

}  // namespace qv::workspace::test
