// The zip-family lister: our own central-directory reader. libarchive would read DOS times as
// local time and decode names through charset options; here a DOS time is UTC and a name is
// UTF-8 when valid, code page 437 otherwise.
#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "workspace/archive_walk.hpp"

namespace qv::workspace {

namespace {

constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
// The end record sits within the last 22 bytes plus the longest comment.
constexpr size_t kEndSearch = kEndSize + 0xFFFF;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return le16(p) | (uint32_t{le16(p + 2)} << 16); }
uint64_t le64(const uint8_t* p) { return le32(p) | (uint64_t{le32(p + 4)} << 32); }

// Code page 437, bytes 0x80..0xFF; the lower half is ASCII.
constexpr std::array<char16_t, 128> kCp437High = {
    u'\u00C7', u'\u00FC', u'\u00E9', u'\u00E2', u'\u00E4', u'\u00E0', u'\u00E5', u'\u00E7', u'\u00EA', u'\u00EB',
    u'\u00E8', u'\u00EF', u'\u00EE', u'\u00EC', u'\u00C4', u'\u00C5', u'\u00C9', u'\u00E6', u'\u00C6', u'\u00F4',
    u'\u00F6', u'\u00F2', u'\u00FB', u'\u00F9', u'\u00FF', u'\u00D6', u'\u00DC', u'\u00A2', u'\u00A3', u'\u00A5',
    u'\u20A7', u'\u0192', u'\u00E1', u'\u00ED', u'\u00F3', u'\u00FA', u'\u00F1', u'\u00D1', u'\u00AA', u'\u00BA',
    u'\u00BF', u'\u2310', u'\u00AC', u'\u00BD', u'\u00BC', u'\u00A1', u'\u00AB', u'\u00BB', u'\u2591', u'\u2592',
    u'\u2593', u'\u2502', u'\u2524', u'\u2561', u'\u2562', u'\u2556', u'\u2555', u'\u2563', u'\u2551', u'\u2557',
    u'\u255D', u'\u255C', u'\u255B', u'\u2510', u'\u2514', u'\u2534', u'\u252C', u'\u251C', u'\u2500', u'\u253C',
    u'\u255E', u'\u255F', u'\u255A', u'\u2554', u'\u2569', u'\u2566', u'\u2560', u'\u2550', u'\u256C', u'\u2567',
    u'\u2568', u'\u2564', u'\u2565', u'\u2559', u'\u2558', u'\u2552', u'\u2553', u'\u256B', u'\u256A', u'\u2518',
    u'\u250C', u'\u2588', u'\u2584', u'\u258C', u'\u2590', u'\u2580', u'\u03B1', u'\u00DF', u'\u0393', u'\u03C0',
    u'\u03A3', u'\u03C3', u'\u00B5', u'\u03C4', u'\u03A6', u'\u0398', u'\u03A9', u'\u03B4', u'\u221E', u'\u03C6',
    u'\u03B5', u'\u2229', u'\u2261', u'\u00B1', u'\u2265', u'\u2264', u'\u2320', u'\u2321', u'\u00F7', u'\u2248',
    u'\u00B0', u'\u2219', u'\u00B7', u'\u221A', u'\u207F', u'\u00B2', u'\u25A0', u'\u00A0',
};

std::string decode_name(std::string_view raw) {
  if (is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    const char16_t u = kCp437High[c - 0x80];  // all in the Basic Multilingual Plane
    if (u < 0x800) {
      out += static_cast<char>(0xC0 | (u >> 6));
    } else {
      out += static_cast<char>(0xE0 | (u >> 12));
      out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
  return out;
}

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A DOS date and time as a UTC instant; nothing for a month outside 1..12 or day 0.
std::optional<int64_t> dos_time_utc(uint16_t date, uint16_t time) {
  const int64_t month = (date >> 5) & 15;
  const int64_t day = date & 31;
  if (month < 1 || month > 12 || day == 0) return std::nullopt;
  const int64_t days = days_from_civil(1980 + (date >> 9), month, day);
  return days * 86400 + (time >> 11) * 3600 + ((time >> 5) & 63) * 60 + (time & 31) * 2;
}

struct CentralEntry {
  std::string raw_name;
  uint64_t size = 0;
  uint64_t local_offset = 0;
  uint16_t dos_date = 0;
  uint16_t dos_time = 0;
};

// Applies a ZIP64 extended-information field: the 64-bit values of the fields that hold all ones.
bool apply_zip64_extra(std::string_view extra, uint32_t size32, uint32_t csize32, uint32_t offset32, CentralEntry& e) {
  const auto* p = reinterpret_cast<const uint8_t*>(extra.data());
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    const uint16_t id = le16(p + at);
    const uint16_t len = le16(p + at + 2);
    at += 4;
    if (at + len > extra.size()) return true;  // a torn trailing field is ignored
    if (id == 0x0001) {
      size_t f = at;
      const size_t end = at + len;
      auto next64 = [&](uint64_t& out) {
        if (f + 8 > end) return false;
        out = le64(p + f);
        f += 8;
        return true;
      };
      uint64_t unused = 0;
      if (size32 == 0xFFFFFFFF && !next64(e.size)) return false;
      if (csize32 == 0xFFFFFFFF && !next64(unused)) return false;
      if (offset32 == 0xFFFFFFFF && !next64(e.local_offset)) return false;
      return true;
    }
    at += len;
  }
  return true;
}

std::optional<CentralEntry> read_central_entry(SourceCursor& c) {
  const uint8_t* h = c.take(kCentralHeaderSize);
  if (!h || le32(h) != kCentralHeaderSig) return std::nullopt;
  CentralEntry e;
  e.dos_time = le16(h + 12);
  e.dos_date = le16(h + 14);
  const uint32_t csize32 = le32(h + 20);
  const uint32_t size32 = le32(h + 24);
  const uint16_t name_len = le16(h + 28);
  const uint16_t extra_len = le16(h + 30);
  const uint16_t comment_len = le16(h + 32);
  const uint32_t offset32 = le32(h + 42);
  e.size = size32;
  e.local_offset = offset32;
  const uint8_t* name = c.take(name_len);
  if (!name) return std::nullopt;
  e.raw_name.assign(reinterpret_cast<const char*>(name), name_len);
  const uint8_t* extra = c.take(extra_len);
  if (!extra) return std::nullopt;
  if (!apply_zip64_extra(std::string_view(reinterpret_cast<const char*>(extra), extra_len), size32, csize32, offset32,
                         e))
    return std::nullopt;
  if (!c.skip(comment_len)) return std::nullopt;
  return e;
}

struct Directory {
  uint64_t start = 0;  // absolute position of the first central header
  uint64_t count = 0;
  uint64_t archive_offset = 0;  // bytes before the archive proper (a stub or a CRX header)
};

std::optional<Directory> find_directory(ByteSource& src) {
  const uint64_t size = src.size();
  if (size < kEndSize) return std::nullopt;
  const size_t tail_len = static_cast<size_t>(std::min<uint64_t>(size, kEndSearch));
  std::vector<uint8_t> tail(tail_len);
  auto got = src.read_at(size - tail_len, tail);
  if (!got || *got != tail_len) return std::nullopt;
  // The last end record whose comment fits in the file.
  std::optional<size_t> end_at;
  for (size_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) == kEndSig && i + kEndSize + le16(&tail[i + 20]) <= tail_len) {
      end_at = i;
      break;
    }
  }
  if (!end_at) return std::nullopt;
  const uint8_t* end = &tail[*end_at];
  const uint64_t end_pos = size - tail_len + *end_at;
  uint64_t count = le16(end + 10);
  uint64_t cd_size = le32(end + 12);
  uint64_t cd_offset = le32(end + 16);
  uint64_t cd_end = end_pos;

  if (end_pos >= kZip64LocatorSize) {
    uint8_t loc[kZip64LocatorSize];
    auto n = src.read_at(end_pos - kZip64LocatorSize, loc);
    if (n && *n == kZip64LocatorSize && le32(loc) == kZip64LocatorSig) {
      const uint64_t stored = le64(loc + 8);
      const uint64_t locator_pos = end_pos - kZip64LocatorSize;
      uint8_t rec[kZip64EndSize];
      auto read_record = [&](uint64_t at) {
        auto r = src.read_at(at, rec);
        return r && *r == kZip64EndSize && le32(rec) == kZip64EndSig;
      };
      // Where the locator says, or right before it when the archive carries a prefix; either
      // way before the locator, so the directory it places ends inside the file.
      if (locator_pos < kZip64EndSize) return std::nullopt;
      const uint64_t latest = locator_pos - kZip64EndSize;
      uint64_t record_pos = stored;
      if (record_pos > latest || !read_record(record_pos)) {
        record_pos = latest;
        if (!read_record(record_pos)) return std::nullopt;
      }
      count = le64(rec + 32);
      cd_size = le64(rec + 40);
      cd_offset = le64(rec + 48);
      cd_end = record_pos;
    }
  }
  if (cd_size > cd_end || cd_offset > cd_end - cd_size) return std::nullopt;
  Directory d;
  d.start = cd_end - cd_size;
  d.archive_offset = d.start - cd_offset;
  d.count = count;
  // Every central header takes at least 46 bytes.
  if (count > (size - d.start) / kCentralHeaderSize) return std::nullopt;
  return d;
}

// Taking an entry reads its local header: it must be there and carry its signature.
bool local_header_ok(ByteSource& src, uint64_t archive_offset, uint64_t local_offset) {
  const uint64_t at = archive_offset + local_offset;
  if (at < local_offset) return false;  // offset overflow
  uint8_t h[kLocalHeaderSize];
  auto n = src.read_at(at, h);
  return n && *n == kLocalHeaderSize && le32(h) == kLocalHeaderSig;
}

}  // namespace

WsResult<ArchiveListing> list_zip_entries(ByteSource& source, const WalkOptions& options) {
  auto dir = find_directory(source);
  if (!dir) return fail(archive_unreadable_error());
  // The whole central directory is read before any entry is taken.
  {
    SourceCursor check(source, dir->start);
    for (uint64_t i = 0; i < dir->count; ++i)
      if (!read_central_entry(check)) return fail(archive_unreadable_error());
  }
  SourceCursor cursor(source, dir->start);
  uint64_t taken = 0;
  return walk_archive(
      options,
      [&]() -> WalkStep {
        if (taken == dir->count) return {WalkStep::Kind::End, {}};
        ++taken;
        auto e = read_central_entry(cursor);
        if (!e || !local_header_ok(source, dir->archive_offset, e->local_offset))
          return {WalkStep::Kind::Unreadable, {}};
        const bool is_dir = !e->raw_name.empty() && (e->raw_name.back() == '/' || e->raw_name.back() == '\\');
        return {WalkStep::Kind::Entry,
                RawEntry{decode_name(e->raw_name), is_dir, e->size, dos_time_utc(e->dos_date, e->dos_time)}};
      },
      ReadFailure::Fails);
}

}  // namespace qv::workspace
