// The 7z, tar and gzip-compressed tar listers on libarchive. libarchive reads through our own
// callbacks: the bytes of the open file (with skip and seek), or the first gzip member decoded by
// zlib and cut at a byte limit, which libarchive's own gzip filter cannot do.
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/utf8.hpp"
#include "platform/thread_locale.hpp"
#include "workspace/archive_walk.hpp"
#include "workspace/sevenzip_header.hpp"

namespace qv::workspace {

namespace {

constexpr size_t kChunk = 65536;
constexpr size_t kTarBlock = 512;

// Keeps the bytes around the latest chunk handed to libarchive, so the tar header block that
// ends where an entry's data starts can be looked at: libarchive reports "regular file named
// x/" and GNU dump directories as directories, and only type flag '5' is one here.
class HeaderTap {
 public:
  // Call before the current chunk's memory is reused: its last bytes join the tail.
  void retire_chunk() {
    if (!chunk_) return;
    if (tail_end_ != chunk_at_) tail_.clear();
    const size_t keep = std::min(chunk_len_, kTarBlock);
    tail_.insert(tail_.end(), chunk_ + chunk_len_ - keep, chunk_ + chunk_len_);
    if (tail_.size() > kTarBlock) tail_.erase(tail_.begin(), tail_.end() - static_cast<ptrdiff_t>(kTarBlock));
    tail_end_ = chunk_at_ + chunk_len_;
    chunk_ = nullptr;
  }
  void new_chunk(uint64_t at, const uint8_t* p, size_t n) {
    if (tail_end_ != at) tail_.clear();  // a skip or a seek broke the run
    chunk_at_ = at;
    chunk_ = p;
    chunk_len_ = n;
  }
  // The 512 bytes that end at `end`, when they are still at hand.
  std::optional<std::array<uint8_t, kTarBlock>> block_ending_at(uint64_t end) const {
    if (!chunk_ || end < kTarBlock || end > chunk_at_ + chunk_len_) return std::nullopt;
    const uint64_t start = end - kTarBlock;
    const uint64_t have_from = chunk_at_ - (tail_end_ == chunk_at_ ? tail_.size() : 0);
    if (start < have_from) return std::nullopt;
    std::array<uint8_t, kTarBlock> out{};
    for (uint64_t i = start; i < end; ++i)
      out[i - start] = i >= chunk_at_ ? chunk_[i - chunk_at_] : tail_[tail_.size() - (chunk_at_ - i)];
    return out;
  }

 private:
  std::vector<uint8_t> tail_;
  uint64_t tail_end_ = UINT64_MAX;
  uint64_t chunk_at_ = 0;
  const uint8_t* chunk_ = nullptr;
  size_t chunk_len_ = 0;
};

// What libarchive reads. Every read is refused once the request is cancelled or past its
// deadline: libarchive decodes only what it has read, so a decoder stops with its reads, however
// much it was going to decode (the listing then answers why it stopped).
class Feed {
 public:
  virtual ~Feed() = default;
  // The next chunk: its length, 0 at the end, -1 on a failure.
  virtual la_ssize_t next(const void** out) = 0;
  virtual bool seekable() const { return false; }
  virtual la_int64_t skip(la_int64_t) { return 0; }
  virtual la_int64_t seek(la_int64_t, int) { return ARCHIVE_FATAL; }
  // The stream was ended by a byte limit, not by its own end.
  virtual bool cut_off() const { return false; }
  // The next chunk starts at `offset` of the stream, at or after the start of the latest chunk,
  // for a new reader that starts there.
  virtual void restart_at(uint64_t offset) = 0;
  // The stream ended, or broke, before the latest restart's offset: the archive was cut inside
  // the entry's data.
  virtual bool short_of_restart() const = 0;
  HeaderTap tap;
};

class SourceFeed final : public Feed {
 public:
  explicit SourceFeed(ByteSource& source) : source_(source), buf_(kChunk) {}
  la_ssize_t next(const void** out) override {
    tap.retire_chunk();
    if (request_stop_reason()) return -1;
    auto got = source_.read_at(pos_, buf_);
    if (!got) return -1;
    tap.new_chunk(pos_, buf_.data(), *got);
    pos_ += *got;
    *out = buf_.data();
    return static_cast<la_ssize_t>(*got);
  }
  bool seekable() const override { return true; }
  void restart_at(uint64_t offset) override { pos_ = restart_ = offset; }
  bool short_of_restart() const override { return restart_ > source_.size(); }
  la_int64_t skip(la_int64_t n) override {
    const uint64_t step = std::min<uint64_t>(static_cast<uint64_t>(std::max<la_int64_t>(n, 0)),
                                             source_.size() - std::min(pos_, source_.size()));
    pos_ += step;
    return static_cast<la_int64_t>(step);
  }
  la_int64_t seek(la_int64_t offset, int whence) override {
    const int64_t base = whence == SEEK_SET   ? 0
                         : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                              : static_cast<int64_t>(source_.size());
    // The offset comes from the archive's header: it may point anywhere.
    int64_t to = 0;
    if (__builtin_add_overflow(base, offset, &to) || to < 0) return ARCHIVE_FATAL;
    pos_ = static_cast<uint64_t>(to);
    return to;
  }

 private:
  ByteSource& source_;
  std::vector<uint8_t> buf_;
  uint64_t pos_ = 0;
  uint64_t restart_ = 0;
};

// The first gzip member of a source, decoded, ending after `limit` decoded bytes.
class GzipFeed final : public Feed {
 public:
  GzipFeed(ByteSource& source, uint64_t limit) : source_(source), limit_(limit), in_(kChunk), out_(kChunk) {
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;  // gzip wrapper only
  }
  ~GzipFeed() override {
    if (ok_) inflateEnd(&z_);
  }
  la_ssize_t next(const void** out) override {
    const std::optional<uint64_t> at = std::exchange(restart_, std::nullopt);
    if (!at || *at == produced_) return decode(out);
    // Past the latest chunk: decoded and dropped up to there.
    while (produced_ < *at) {
      const void* dropped = nullptr;
      if (const la_ssize_t n = decode(&dropped); n <= 0) {
        short_ = true;
        return n;
      }
    }
    const uint64_t chunk_at = produced_ - last_;
    if (*at < chunk_at) return -1;  // no longer at hand
    const auto from = static_cast<size_t>(*at - chunk_at);
    *out = out_.data() + from;
    return static_cast<la_ssize_t>(last_ - from);
  }
  void restart_at(uint64_t offset) override { restart_ = offset; }
  bool short_of_restart() const override { return short_; }
  bool cut_off() const override { return cut_off_; }

 private:
  la_ssize_t decode(const void** out) {
    tap.retire_chunk();
    last_ = 0;
    if (!ok_ || request_stop_reason()) return -1;
    if (ended_ || produced_ >= limit_) {
      cut_off_ = !ended_;
      tap.new_chunk(produced_, out_.data(), 0);
      return 0;
    }
    const size_t room = static_cast<size_t>(std::min<uint64_t>(out_.size(), limit_ - produced_));
    z_.next_out = out_.data();
    z_.avail_out = static_cast<uInt>(room);
    while (z_.avail_out == room) {
      if (z_.avail_in == 0) {
        auto got = source_.read_at(in_pos_, in_);
        if (!got) return -1;
        if (*got == 0) return -1;  // the member is cut short
        in_pos_ += *got;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(*got);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return -1;
    }
    const size_t n = room - z_.avail_out;
    produced_ += n;
    last_ = n;
    tap.new_chunk(produced_ - n, out_.data(), n);
    *out = out_.data();
    return static_cast<la_ssize_t>(n);
  }

  ByteSource& source_;
  uint64_t limit_;
  std::vector<uint8_t> in_;
  std::vector<uint8_t> out_;
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  bool cut_off_ = false;
  uint64_t in_pos_ = 0;
  uint64_t produced_ = 0;
  size_t last_ = 0;                  // bytes of the latest chunk, ending at produced_
  std::optional<uint64_t> restart_;  // where the next chunk starts, when not at produced_
  bool short_ = false;
};

la_ssize_t feed_read(archive*, void* data, const void** out) { return static_cast<Feed*>(data)->next(out); }
la_int64_t feed_skip(archive*, void* data, la_int64_t n) { return static_cast<Feed*>(data)->skip(n); }
la_int64_t feed_seek(archive*, void* data, la_int64_t offset, int whence) {
  return static_cast<Feed*>(data)->seek(offset, whence);
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveFree>;

enum class Format : uint8_t { Tar, SevenZip };

Reader open_reader(Feed& feed, Format format) {
  Reader a(archive_read_new());
  if (!a) return nullptr;
  if ((format == Format::Tar ? archive_read_support_format_tar(a.get()) : archive_read_support_format_7zip(a.get())) !=
      ARCHIVE_OK)
    return nullptr;
  archive_read_set_read_callback(a.get(), feed_read);
  if (feed.seekable()) {
    archive_read_set_skip_callback(a.get(), feed_skip);
    archive_read_set_seek_callback(a.get(), feed_seek);
  }
  archive_read_set_callback_data(a.get(), &feed);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) return nullptr;
  return a;
}

// A tar header block: its stored checksum matches (unsigned or, as old tars wrote it, signed).
bool tar_checksum_ok(const std::array<uint8_t, kTarBlock>& b) {
  uint64_t stored = 0;
  size_t i = 148;
  while (i < 156 && b[i] == ' ') ++i;
  bool digits = false;
  for (; i < 156 && b[i] >= '0' && b[i] <= '7'; ++i, digits = true) stored = stored * 8 + (b[i] - '0');
  if (!digits) return false;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t k = 0; k < kTarBlock; ++k) {
    const uint8_t c = k >= 148 && k < 156 ? ' ' : b[k];
    unsigned_sum += c;
    signed_sum += static_cast<int8_t>(c);
  }
  return static_cast<int64_t>(stored) == unsigned_sum || static_cast<int64_t>(stored) == signed_sum;
}

std::optional<int64_t> entry_mtime(archive_entry* e) {
  if (!archive_entry_mtime_is_set(e)) return std::nullopt;
  return static_cast<int64_t>(archive_entry_mtime(e));
}

uint64_t entry_size(archive_entry* e) {
  if (!archive_entry_size_is_set(e)) return 0;
  return static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
}

// The entry's name when it is there and valid UTF-8.
std::optional<std::string> entry_name(archive_entry* e) {
  const char* p = archive_entry_pathname(e);
  if (!p || !is_valid_utf8(p)) return std::nullopt;
  return std::string(p);
}

// "archive could not be read", unless reading stopped because the request did.
WorkspaceError unreadable_or_stopped() {
  if (auto stop = request_stop_reason()) return std::move(*stop);
  return archive_unreadable_error();
}

// A tar header block's size field: octal, or base-256 with the high bit of its first byte set.
std::optional<uint64_t> tar_header_size(const std::array<uint8_t, kTarBlock>& b) {
  constexpr size_t kAt = 124;
  constexpr size_t kLength = 12;
  uint64_t v = 0;
  if (b[kAt] & 0x80) {
    if (b[kAt] != 0x80) return std::nullopt;  // negative, or more than 64 bits
    for (size_t i = kAt + 1; i < kAt + kLength; ++i) {
      if (v >> 56) return std::nullopt;
      v = (v << 8) | b[i];
    }
    return v;
  }
  size_t i = kAt;
  while (i < kAt + kLength && b[i] == ' ') ++i;
  for (; i < kAt + kLength && b[i] >= '0' && b[i] <= '7'; ++i) v = v * 8 + (b[i] - '0');
  return v;
}

WsResult<ArchiveListing> list_tar_feed(Feed& feed, const WalkOptions& options) {
  platform::ScopedUtf8Ctype utf8;
  Reader a = open_reader(feed, Format::Tar);
  if (!a) return fail(unreadable_or_stopped());
  uint64_t base = 0;  // where the reader started in the stream
  // libarchive takes a regular file whose name ends in '/' for a directory of old tars and reads
  // the next header from the file's data; after one with data, a new reader starts behind it.
  std::optional<uint64_t> resume_at;
  return walk_archive(
      options,
      [&]() -> WalkStep {
        if (resume_at) {
          base = *std::exchange(resume_at, std::nullopt);
          a.reset();
          feed.restart_at(base);
          a = open_reader(feed, Format::Tar);
          // Nothing but the two zero blocks at the end may follow, or nothing at all.
          if (!a)
            return {feed.cut_off() || feed.short_of_restart() ? WalkStep::Kind::ReadFailed : WalkStep::Kind::End, {}};
        }
        archive_entry* e = nullptr;
        const int rc = archive_read_next_header(a.get(), &e);
        // A limit that fell on a header boundary looks like the end of the archive, but is not.
        if (rc == ARCHIVE_EOF) return {feed.cut_off() ? WalkStep::Kind::ReadFailed : WalkStep::Kind::End, {}};
        // ARCHIVE_RETRY (a damaged header libarchive could step over) ends the walk too.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return {WalkStep::Kind::ReadFailed, {}};
        auto name = entry_name(e);
        if (!name) return {WalkStep::Kind::Unreadable, {}};
        bool is_dir = archive_entry_filetype(e) == AE_IFDIR;
        const auto read = archive_filter_bytes(a.get(), 0);
        if (read >= 0) {
          const uint64_t data_start = base + static_cast<uint64_t>(read);
          if (auto block = feed.tap.block_ending_at(data_start); block && tar_checksum_ok(*block)) {
            const uint8_t type = (*block)[156];
            is_dir = type == '5';
            const bool regular = type == '0' || type == '\0' || type == '7';
            const auto stored = tar_header_size(*block);
            // The data libarchive did not step over: the size a pax header gave, else the header's.
            const uint64_t size = archive_entry_size_is_set(e) ? entry_size(e) : stored.value_or(0);
            if (is_dir != (archive_entry_filetype(e) == AE_IFDIR) && regular && size > 0 &&
                size <= UINT64_MAX - data_start - kTarBlock) {
              resume_at = data_start + (size + kTarBlock - 1) / kTarBlock * kTarBlock;
            }
          }
        }
        return {WalkStep::Kind::Entry, RawEntry{std::move(*name), is_dir, entry_size(e), entry_mtime(e)}};
      },
      ReadFailure::EndsWalkOnceEntriesKept);
}

// A 7z archive whose packed header reads as the content of one file "h": the archive's bytes up
// to the end of that header, then a plain header declaring the one file with the packed header's
// own streams, and a start header pointing there. libarchive decodes the file like any other, so
// the real header can be looked at before libarchive builds its tables from it.
class PackedHeaderAsFile final : public ByteSource {
 public:
  PackedHeaderAsFile(ByteSource& archive, std::span<const uint8_t, kSevenZipStartBytes> start, uint64_t end,
                     const SevenZipEncodedHeader& packed)
      : archive_(archive), end_(end) {
    header_ = {0x01, 0x04};  // kHeader, kMainStreamsInfo
    header_.insert(header_.end(), packed.streams_info.begin(), packed.streams_info.end());
    // libarchive gives a file a stream only through the streams' substreams: an empty one
    // (kSubStreamsInfo, kEnd) before their kEnd makes each folder's output one stream.
    if (!packed.has_substreams) header_.insert(header_.end() - 1, {0x08, 0x00});
    // kFilesInfo, one file; its name (kName, 5 bytes, not external) "h" in UTF-16; kEnd, kEnd.
    static constexpr uint8_t kOneFile[] = {0x05, 0x01, 0x11, 0x05, 0x00, 'h', 0x00, 0x00, 0x00, 0x00, 0x00};
    header_.insert(header_.end(), std::begin(kOneFile), std::end(kOneFile));
    std::copy(start.begin(), start.begin() + 8, start_.begin());
    auto put = [&](std::size_t at, uint64_t v, int n) {
      for (int i = 0; i < n; ++i) start_[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(12, end_ - kSevenZipStartBytes, 8);
    put(20, header_.size(), 8);
    put(28, crc32(0, header_.data(), static_cast<uInt>(header_.size())), 4);
    put(8, crc32(0, start_.data() + 12, 20), 4);
  }
  uint64_t size() const override { return end_ + header_.size(); }
  platform::SysResult<size_t> read_at(uint64_t offset, std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size() && offset < size()) {
      const std::span<uint8_t> rest = out.subspan(done);
      size_t n = 0;
      if (offset < kSevenZipStartBytes) {
        n = std::min<size_t>(rest.size(), kSevenZipStartBytes - offset);
        std::copy_n(start_.begin() + static_cast<ptrdiff_t>(offset), n, rest.begin());
      } else if (offset < end_) {
        auto got =
            archive_.read_at(offset, rest.first(static_cast<size_t>(std::min<uint64_t>(rest.size(), end_ - offset))));
        if (!got) return got;
        if (*got == 0) break;
        n = *got;
      } else {
        const auto at = static_cast<size_t>(offset - end_);
        n = std::min(rest.size(), header_.size() - at);
        std::copy_n(header_.begin() + static_cast<ptrdiff_t>(at), n, rest.begin());
      }
      done += n;
      offset += n;
    }
    return done;
  }

 private:
  ByteSource& archive_;
  uint64_t end_;
  std::array<uint8_t, kSevenZipStartBytes> start_{};
  std::vector<uint8_t> header_;
};

// A plain header read from the file, a window at a time.
class HeaderWindows {
 public:
  HeaderWindows(ByteSource& source, uint64_t at, uint64_t size) : source_(source), at_(at), left_(size), buf_(kChunk) {}
  std::span<const uint8_t> next() {
    if (left_ == 0) return {};
    auto got = source_.read_at(at_, std::span(buf_).first(static_cast<size_t>(std::min<uint64_t>(buf_.size(), left_))));
    if (!got || *got == 0) {
      left_ = 0;
      return {};
    }
    at_ += *got;
    left_ -= *got;
    return std::span<const uint8_t>(buf_).first(*got);
  }

 private:
  ByteSource& source_;
  uint64_t at_;
  uint64_t left_;
  std::vector<uint8_t> buf_;
};

// The real header behind a packed one, decoded by libarchive a piece at a time, at most its
// declared size; an empty piece at its end or once it cannot be read.
class DecodedHeader {
 public:
  DecodedHeader(ByteSource& source, std::span<const uint8_t, kSevenZipStartBytes> start, uint64_t end,
                const SevenZipEncodedHeader& packed)
      : file_(source, start, end, packed), feed_(file_), left_(packed.decoded_size), buf_(kChunk) {
    reader_ = open_reader(feed_, Format::SevenZip);
    archive_entry* e = nullptr;
    if (reader_) {
      if (const int rc = archive_read_next_header(reader_.get(), &e); rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        reader_.reset();
      }
    }
  }
  std::span<const uint8_t> next() {
    if (!reader_) return {};
    const la_ssize_t n = archive_read_data(reader_.get(), buf_.data(), buf_.size());
    if (n <= 0 || static_cast<uint64_t>(n) > left_) {
      reader_.reset();
      return {};
    }
    left_ -= static_cast<uint64_t>(n);
    return std::span<const uint8_t>(buf_).first(static_cast<size_t>(n));
  }

 private:
  PackedHeaderAsFile file_;
  SourceFeed feed_;
  uint64_t left_;
  std::vector<uint8_t> buf_;
  Reader reader_;
};

// Whether libarchive may read this 7z archive's header, its size and what it declares being within
// the limits, and how many entries it may read within them. Nothing for anything that is no 7z
// archive starting at its first byte. The header is read a piece at a time, so what it costs here
// does not grow with it.
std::optional<SevenZipListing> sevenzip_listing_within_limits(ByteSource& source) {
  std::array<uint8_t, kSevenZipStartBytes> start_bytes{};
  if (auto got = source.read_at(0, start_bytes); !got || *got != start_bytes.size()) return std::nullopt;
  const auto start = read_7z_start(start_bytes);
  if (!start) return std::nullopt;
  if (start->header_size == 0) return SevenZipListing{{}, 1};  // an empty archive
  if (start->header_size > kSevenZipHeaderLimit || start->header_at > source.size() ||
      start->header_size > source.size() - start->header_at) {
    return std::nullopt;
  }
  uint8_t first = 0;
  if (auto got = source.read_at(start->header_at, std::span(&first, 1)); !got || *got != 1) return std::nullopt;
  HeaderWindows plain(source, start->header_at, start->header_size);
  auto plain_pieces = [&] { return plain.next(); };
  if (first != kSevenZipEncodedHeader) {
    return survey_7z_header(plain_pieces, kSevenZipDirectoryBudget, kSevenZipDecodeLimit);
  }
  const auto packed = survey_7z_encoded_header(plain_pieces, kSevenZipDirectoryBudget);
  if (!packed || packed->decoded_size > kSevenZipHeaderLimit) return std::nullopt;
  DecodedHeader decoded(source, start_bytes, start->header_at + start->header_size, *packed);
  auto decoded_pieces = [&] { return decoded.next(); };
  // The header's decoders stay with libarchive while it lists.
  return survey_7z_header(decoded_pieces, kSevenZipDirectoryBudget - packed->decoder_memory, kSevenZipDecodeLimit);
}

}  // namespace

WsResult<ArchiveListing> list_tar_entries(ByteSource& source, const WalkOptions& options) {
  SourceFeed feed(source);
  return list_tar_feed(feed, options);
}

WsResult<ArchiveListing> list_tar_gz_entries(ByteSource& source, const WalkOptions& options, uint64_t decoded_limit) {
  GzipFeed feed(source, decoded_limit);
  return list_tar_feed(feed, options);
}

WsResult<ArchiveListing> list_7z_entries(ByteSource& source, const WalkOptions& options) {
  platform::ScopedUtf8Ctype utf8;  // 7z names are UTF-16; libarchive converts them by the locale
  const auto plan = sevenzip_listing_within_limits(source);
  // Not even the first entry can be read within the limits.
  if (!plan || plan->reads_within_limits == 0) return fail(unreadable_or_stopped());
  SourceFeed feed(source);
  Reader a = open_reader(feed, Format::SevenZip);
  if (!a) return fail(unreadable_or_stopped());
  // Opening a 7z archive means reading its whole header, which the first entry does.
  archive_entry* e = nullptr;
  int rc = archive_read_next_header(a.get(), &e);
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN && rc != ARCHIVE_EOF) return fail(unreadable_or_stopped());
  uint64_t reads = 1;
  bool first = true;
  return walk_archive(
      options,
      [&]() -> WalkStep {
        if (!first) {
          // The read that finds the end would only step over the last entry's data.
          if (reads == plan->reads_within_limits) {
            return {reads == plan->counts.files ? WalkStep::Kind::End : WalkStep::Kind::Limited, {}};
          }
          rc = archive_read_next_header(a.get(), &e);
          ++reads;
        }
        first = false;
        if (rc == ARCHIVE_EOF) return {WalkStep::Kind::End, {}};
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return {WalkStep::Kind::ReadFailed, {}};
        auto name = entry_name(e);
        if (!name) return {WalkStep::Kind::Unreadable, {}};
        const bool is_dir = archive_entry_filetype(e) == AE_IFDIR;
        // libarchive appends the '/' that 7z does not store.
        if (is_dir && name->size() > 1 && name->back() == '/') name->pop_back();
        // libarchive gives a time before 1970 as 0, which cannot be told from 1970 itself; both
        // are sent as absent.
        auto mtime = entry_mtime(e);
        if (mtime && *mtime == 0 && archive_entry_mtime_nsec(e) == 0) mtime.reset();
        return {WalkStep::Kind::Entry, RawEntry{std::move(*name), is_dir, entry_size(e), mtime}};
      },
      ReadFailure::Fails);
}

}  // namespace qv::workspace
