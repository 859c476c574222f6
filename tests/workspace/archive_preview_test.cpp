// Archive listings over archives made in the tests: entry records, names, times, limits,
// damaged archives, and the walk's budget and cancellation.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "workspace/archive_fixtures.hpp"
#include "workspace/archive_listing.hpp"
#include "workspace/file_preview.hpp"
#include "workspace/preview_hooks.hpp"
#include "workspace/ws_test_util.hpp"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header ships with clang, not with GCC).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define QV_TRACK_ALLOCATIONS 1
#endif

namespace qv::workspace {
namespace archive_preview_test {

using proto::ArchiveEntry;
using test::Bytes;
using test::error_of;
using test::Item;
using test::MemorySource;
using test::Project;
using test::ZipItem;
namespace fs = std::filesystem;

constexpr int64_t kFeb29 = 1709214358;  // 2024-02-29 13:45:58 UTC, the fixtures' default DOS time
constexpr int64_t kNov14 = 1700000000;  // the fixtures' default mtime

ArchiveEntry entry(std::string path, bool dir, uint64_t size, std::optional<uint64_t> mtime) {
  return ArchiveEntry{std::move(path), dir, size, mtime};
}

std::string text(const Bytes& b) { return {b.begin(), b.end()}; }

// The archive preview of a project file, or its error as text.
std::variant<proto::ArchivePreview, std::string> preview(const Project& p, const std::string& name) {
  auto r = handle_read_file(p.files(), name, 1u << 20, proto::ImageVariant::Thumbnail);
  if (!r) return error_of(r);
  if (auto* a = std::get_if<proto::ArchivePreview>(&*r)) return *a;
  if (auto* t = std::get_if<proto::TooLargePreview>(&*r)) return fmt::format("too_large {}/{}", t->size, t->limit);
  return std::string("another preview");
}

const std::string kUnreadable = "invalid_request: archive could not be read";

enum class Kind { Zip, Tar, TarGz, SevenZip };

WsResult<ArchiveListing> list(Kind kind, const Bytes& bytes, const WalkOptions& options = {}) {
  MemorySource src(bytes);
  switch (kind) {
    case Kind::Zip: return list_zip_entries(src, options);
    case Kind::Tar: return list_tar_entries(src, options);
    case Kind::TarGz: return list_tar_gz_entries(src, options);
    case Kind::SevenZip: return list_7z_entries(src, options);
  }
  return fail(archive_unreadable_error());
}

// `names` as an archive of `kind`, every entry an empty file.
Bytes archive_of(Kind kind, const std::vector<std::string>& names) {
  if (kind == Kind::Zip) {
    std::vector<ZipItem> items;
    for (const auto& n : names) items.push_back(ZipItem{.name = n});
    return test::make_zip(items);
  }
  std::vector<Item> items;
  for (const auto& n : names) items.push_back(Item{.name = n});
  Bytes tar = test::write_archive(kind == Kind::SevenZip ? test::Writer::SevenZip : test::Writer::Tar, items);
  return kind == Kind::TarGz ? test::gzip_of(tar) : tar;
}

TEST(ArchiveNames, NormalisedOrRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"./a/b", "a/b"},
      {"././x", "x"},
      {"./", ""},
      {"dir\\sub\\f", "dir/sub/f"},
      {"a/./b", "a/./b"},
      {".../x", ".../x"},
      {"dir/", "dir/"},
      {"", std::nullopt},
      {"/etc/x", std::nullopt},
      {"\\\\srv\\share", std::nullopt},
      {"C:x", std::nullopt},
      {"c:/x", std::nullopt},
      {"a/../b", std::nullopt},
      {"x/..", std::nullopt},
      {"..", std::nullopt},
      {"1:x", "1:x"},
      // A leading "./" hides no root or drive.
      {".//etc/x", std::nullopt},
      {".\\\\srv", std::nullopt},
      {"./C:x", std::nullopt},
      {"././../x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_archive_entry_name(c.name), c.want) << c.name;
}

std::vector<ZipItem> hand_made_zip_items() {
  using test::dos_date;
  using test::dos_time;
  return {
      {.name = "dir/", .date = dos_date(1980, 1, 1), .time = dos_time(0, 0, 0)},
      {.name = "dir\\sub\\"},
      {.name = "dir\\sub\\f.txt", .size = 12},
      {.name = "\x80\x81\xE1.txt"},  // not UTF-8: code page 437
      {.name = "gr\xC3\xBC\xC3\x9F"
               "e.txt"},
      {.name = "/etc/passwd"},
      {.name = "C:x"},
      {.name = "a/../b"},
      {.name = "./a/b"},
      {.name = "month0", .date = dos_date(2024, 0, 5)},
      {.name = "month13", .date = dos_date(2024, 13, 5)},
      {.name = "day0", .date = dos_date(2024, 3, 0)},
      {.name = "last", .date = dos_date(2107, 12, 31), .time = dos_time(23, 59, 58)},
  };
}

std::vector<ArchiveEntry> hand_made_zip_listing() {
  return {
      entry("dir/", true, 0, 315532800),
      entry("dir/sub/", true, 0, kFeb29),
      entry("dir/sub/f.txt", false, 12, kFeb29),
      entry("\xC3\x87\xC3\xBC\xC3\x9F.txt", false, 0, kFeb29),  // "Çüß.txt"
      entry("gr\xC3\xBC\xC3\x9F"
            "e.txt",
            false, 0, kFeb29),
      entry("a/b", false, 0, kFeb29),
      entry("month0", false, 0, std::nullopt),
      entry("month13", false, 0, std::nullopt),
      entry("day0", false, 0, std::nullopt),
      entry("last", false, 0, 4354819198),
  };
}

TEST(ZipListing, HandMadeEntriesListExactly) {
  Project p;
  p.file("hand.zip", text(test::make_zip(hand_made_zip_items())));
  EXPECT_EQ(preview(p, "hand.zip"),
            (decltype(preview(p, ""))(proto::ArchivePreview{"hand.zip", "zip", hand_made_zip_listing(), false})));
}

TEST(ZipListing, Zip64RecordsAndPrefixedArchives) {
  const std::vector<ZipItem> items = {{.name = "big.bin", .size = 5ull << 30, .zip64 = true},
                                      {.name = "small", .size = 3}};
  const std::vector<ArchiveEntry> want = {entry("big.bin", false, 5ull << 30, kFeb29),
                                          entry("small", false, 3, kFeb29)};
  struct Case {
    const char* what;
    test::ZipLayout layout;
  } cases[] = {
      {"plain end record", {}},
      {"ZIP64 end record", {.zip64_end = true}},
      {"a stub before the archive", {.prefix = std::string(1000, 'M')}},
      {"a stub and a ZIP64 end record", {.prefix = std::string(1000, 'M'), .zip64_end = true}},
      {"a comment", {.comment = "PK\x05\x06 is not the end"}},
  };
  for (const auto& c : cases) {
    auto r = list(Kind::Zip, test::make_zip(items, c.layout));
    ASSERT_TRUE(r.ok()) << c.what << ": " << error_of(r);
    EXPECT_EQ(r->entries, want) << c.what;
    EXPECT_FALSE(r->has_more) << c.what;
  }
}

TEST(ZipListing, DamageAnywhereFailsTheWholeListing) {
  const Bytes good = test::make_zip({{.name = "a"}, {.name = "b"}});
  Bytes extra_count = good;
  extra_count[good.size() - 12] += 1;  // the end record claims a third entry
  std::vector<ZipItem> fifty_one;
  for (int i = 0; i < 51; ++i) fifty_one.push_back({.name = fmt::format("f{:02}", i), .bad_local = i == 50});
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"no end record", Bytes(good.begin(), good.end() - 22)},
      {"a local header without its signature", test::make_zip({{.name = "a"}, {.name = "b", .bad_local = true}})},
      {"the 51st entry's local header, taken before the limit stops the walk", test::make_zip(fifty_one)},
      {"a local header offset past the end", test::make_zip({{.name = "a", .offset_delta = 1u << 20}})},
      {"a local header offset that overflows",
       test::make_zip({{.name = "a", .zip64 = true, .offset_delta = ~0ull - 100}}, {.prefix = std::string(500, 'M')})},
      {"more entries claimed than the directory holds", extra_count},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(list(Kind::Zip, c.bytes)), kUnreadable) << c.what;
}

TEST(ArchiveListing, FiftyEntriesAreKeptAndRefusedNamesDoNotCount) {
  auto names = [](int n, bool refused) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      if (refused && i % 10 == 0) out.push_back(fmt::format("../up{}", i));
      out.push_back(fmt::format("f{:02}", i));
    }
    return out;
  };
  for (Kind kind : {Kind::Zip, Kind::Tar, Kind::TarGz, Kind::SevenZip}) {
    SCOPED_TRACE(static_cast<int>(kind));
    for (bool refused : {false, true}) {
      if (kind == Kind::SevenZip && refused) continue;  // libarchive's 7z writer cleans names
      auto fifty = list(kind, archive_of(kind, names(50, refused)));
      ASSERT_TRUE(fifty.ok()) << error_of(fifty);
      EXPECT_EQ(fifty->entries.size(), 50u);
      EXPECT_FALSE(fifty->has_more);
      auto more = list(kind, archive_of(kind, names(51, refused)));
      ASSERT_TRUE(more.ok()) << error_of(more);
      ASSERT_EQ(more->entries.size(), 50u);
      EXPECT_EQ(more->entries.back().path, "f49");
      EXPECT_TRUE(more->has_more);
    }
  }
}

std::vector<Item> tar_items() {
  return {
      {.name = "./", .dir = true},
      {.name = "./src/", .dir = true},
      {.name = "./src/main.c", .size = 100},
      {.name = std::string(120, 'n') + "/long.txt", .size = 5},  // longer than a ustar name
      {.name = "gr\xC3\xBC\xC3\x9F"
               "e.txt"},  // a pax path in UTF-8
      {.name = "/abs"},
      {.name = "early.txt", .mtime = -86400},
  };
}

std::vector<ArchiveEntry> tar_listing() {
  return {
      entry("", true, 0, kNov14),
      entry("src/", true, 0, kNov14),
      entry("src/main.c", false, 100, kNov14),
      entry(std::string(120, 'n') + "/long.txt", false, 5, kNov14),
      entry("gr\xC3\xBC\xC3\x9F"
            "e.txt",
            false, 0, kNov14),
      entry("early.txt", false, 0, std::nullopt),  // before 1970: the wire's time is unsigned
  };
}

TEST(TarListing, EntriesOfPlainAndCompressedTars) {
  Project p;
  const Bytes tar = test::write_archive(test::Writer::Tar, tar_items());
  p.file("plain.tar", text(tar));
  p.file("ARCHIVE.TAR.GZ", text(test::gzip_of(tar)));
  p.file("x.tgz", text(test::gzip_of(tar)));
  struct Case {
    const char* name;
    const char* format;
  } cases[] = {{"plain.tar", "tar"}, {"ARCHIVE.TAR.GZ", "tar.gz"}, {"x.tgz", "tgz"}};
  for (const auto& c : cases)
    EXPECT_EQ(preview(p, c.name),
              (decltype(preview(p, ""))(proto::ArchivePreview{c.name, c.format, tar_listing(), false})))
        << c.name;
}

TEST(TarListing, OnlyTypeFlagFiveIsADirectory) {
  // A regular-file header whose name ends in '/': libarchive calls it a directory.
  const Bytes tar = test::write_archive(test::Writer::Tar, {{.name = "old/"}, {.name = "real/", .dir = true}});
  for (Kind kind : {Kind::Tar, Kind::TarGz}) {
    auto r = list(kind, kind == Kind::Tar ? tar : test::gzip_of(tar));
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->entries,
              (std::vector<ArchiveEntry>{entry("old/", false, 0, kNov14), entry("real/", true, 0, kNov14)}));
  }
  // With data, which libarchive would read as the next header: every entry after it is listed,
  // as GNU tar lists them, whether the data ends in the chunk read with its header or far beyond.
  for (uint64_t size : {5u, 300000u}) {
    const Bytes odd = test::write_archive(test::Writer::Tar, {{.name = "a", .size = 3},
                                                              {.name = "odd/", .size = size, .noise = true},
                                                              {.name = "b"},
                                                              {.name = "c/", .dir = true}});
    for (Kind kind : {Kind::Tar, Kind::TarGz}) {
      SCOPED_TRACE(fmt::format("{} bytes, {}", size, kind == Kind::Tar ? "tar" : "tar.gz"));
      auto r = list(kind, kind == Kind::Tar ? odd : test::gzip_of(odd));
      ASSERT_TRUE(r.ok()) << error_of(r);
      EXPECT_EQ(r->entries, (std::vector<ArchiveEntry>{entry("a", false, 3, kNov14), entry("odd/", false, size, kNov14),
                                                       entry("b", false, 0, kNov14), entry("c/", true, 0, kNov14)}));
      EXPECT_FALSE(r->has_more);
    }
  }
  // Cut inside such an entry's data, the listing says it is incomplete, as for any other file.
  for (const char* name : {"odd/", "plain"}) {
    const Bytes whole = test::write_archive(
        test::Writer::Tar, {{.name = "a", .size = 3}, {.name = name, .size = 5000, .noise = true}, {.name = "b"}});
    const Bytes cut(whole.begin(), whole.begin() + 3 * 512 + 2000);
    for (Kind kind : {Kind::Tar, Kind::TarGz}) {
      SCOPED_TRACE(fmt::format("{}, {}", name, kind == Kind::Tar ? "tar" : "tar.gz"));
      auto r = list(kind, kind == Kind::Tar ? cut : test::gzip_of(cut));
      ASSERT_TRUE(r.ok()) << error_of(r);
      EXPECT_EQ(r->entries.size(), 2u);
      EXPECT_TRUE(r->has_more);
    }
  }
}

TEST(TarListing, DamageEndsTheWalkOnceEntriesWereKept) {
  std::vector<Item> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({.name = fmt::format("f{:02}", i)});
  const Bytes tar = test::write_archive(test::Writer::Tar, twelve);
  ASSERT_EQ(tar.size() % 512, 0u);
  Bytes after_ten = tar;
  after_ten[10 * 512] ^= 0x55;  // the eleventh header's checksum no longer matches
  Bytes first = tar;
  first[0] ^= 0x55;

  std::vector<Item> with_data;
  for (int i = 0; i < 6; ++i) with_data.push_back({.name = fmt::format("d{}", i), .size = 512, .noise = true});
  const Bytes data_tar = test::write_archive(test::Writer::Tar, with_data);  // 1024 bytes an entry
  const Bytes data_gz = test::gzip_of(data_tar);

  for (Kind kind : {Kind::Tar, Kind::TarGz}) {
    SCOPED_TRACE(kind == Kind::Tar ? "tar" : "tar.gz");
    auto wrap = [&](const Bytes& b) { return kind == Kind::Tar ? b : test::gzip_of(b); };
    auto r = list(kind, wrap(after_ten));
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->entries.size(), 10u);
    EXPECT_TRUE(r->has_more);
    EXPECT_EQ(error_of(list(kind, wrap(first))), kUnreadable);
    EXPECT_EQ(error_of(list(kind, Bytes(100, 0x42))), kUnreadable);
  }

  // A gzip stream cut short, and the decoded limit: mid-entry, and exactly at a header.
  auto cut = list(Kind::TarGz, Bytes(data_gz.begin(), data_gz.begin() + static_cast<ptrdiff_t>(data_gz.size() / 2)));
  ASSERT_TRUE(cut.ok()) << error_of(cut);
  EXPECT_GE(cut->entries.size(), 1u);
  EXPECT_LT(cut->entries.size(), 6u);
  EXPECT_TRUE(cut->has_more);
  for (uint64_t limit : {2600u, 3072u}) {
    MemorySource src(data_gz);
    auto r = list_tar_gz_entries(src, {}, limit);
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->entries.size(), 3u) << limit;
    EXPECT_TRUE(r->has_more) << limit;
  }
}

TEST(SevenZipListing, EntriesAndDamage) {
  Project p;
  const Bytes seven = test::write_archive(test::Writer::SevenZip, {
                                                                      {.name = "d", .dir = true},
                                                                      {.name = "d/a.txt", .size = 4, .mtime = 1000000},
                                                                      {.name = "old.txt", .mtime = -86400},
                                                                      {.name = "gr\xC3\xBC\xC3\x9F"
                                                                               "e.txt"},
                                                                      {.name = "untimed", .mtime = std::nullopt},
                                                                      {.name = "link", .link = "d/a.txt"},
                                                                  });
  p.file("a.7z", text(seven));
  auto r = preview(p, "a.7z");
  ASSERT_TRUE(std::holds_alternative<proto::ArchivePreview>(r)) << std::get<std::string>(r);
  auto entries = std::get<proto::ArchivePreview>(r).entries;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_EQ(entries, (std::vector<ArchiveEntry>{
                         entry("d", true, 0, kNov14),
                         entry("d/a.txt", false, 4, 1000000),
                         entry("gr\xC3\xBC\xC3\x9F"
                               "e.txt",
                               false, 0, kNov14),
                         entry("link", false, 0, kNov14),
                         entry("old.txt", false, 0, std::nullopt),
                         entry("untimed", false, 0, std::nullopt),
                     }));
  Bytes bad_signature = seven;
  bad_signature[0] ^= 1;
  p.file("bad.7z", text(bad_signature));
  p.file("cut.7z", text(Bytes(seven.begin(), seven.begin() + static_cast<ptrdiff_t>(seven.size() / 2))));
  p.file("empty.7z", "");
  for (const char* name : {"bad.7z", "cut.7z", "empty.7z"})
    EXPECT_EQ(preview(p, name), (decltype(preview(p, ""))(kUnreadable))) << name;
}

#ifdef QV_TRACK_ALLOCATIONS
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_peak{0};
void on_malloc(const volatile void*, size_t) {
  if (!g_watching.load(std::memory_order_relaxed)) return;
  const size_t now = __sanitizer_get_current_allocated_bytes();
  size_t seen = g_peak.load(std::memory_order_relaxed);
  while (now > seen && !g_peak.compare_exchange_weak(seen, now)) {
  }
}
void on_free(const volatile void*) {}
bool allocations_watched() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
  return installed;
}
#endif

// The archive preview of `name`, with what it allocated at its peak held to the directory budget
// where allocations can be watched.
std::variant<proto::ArchivePreview, std::string> preview_within_budget(const Project& p, const std::string& name) {
#ifdef QV_TRACK_ALLOCATIONS
  const size_t before = __sanitizer_get_current_allocated_bytes();
  g_peak = before;
  g_watching = true;
#endif
  auto r = preview(p, name);
#ifdef QV_TRACK_ALLOCATIONS
  g_watching = false;
  // The declared tables are what libarchive would fill: 4 million entries take hundreds of MiB.
  EXPECT_LT(g_peak.load() - before, kSevenZipDirectoryBudget)
      << name << ": " << (g_peak.load() - before) << " bytes allocated at the peak";
#endif
  return r;
}

// The quickest for libarchive to write: its default level compresses a big header for seconds.
constexpr const char* kFastest = "7zip:compression=deflate,7zip:compression-level=1";

// A project's worth of small files with long paths: its header decodes to more than 30 MB, most
// of it names, which libarchive holds while it lists.
Bytes big_honest_7z(size_t count) {
  std::vector<Item> items;
  items.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::string name = fmt::format(
        "project/src/components/module-{:03}/generated/resources/localized/strings/"
        "a-rather-long-descriptive-file-name-{:06}",
        i / 1000, i);
    name.resize(146, '-');
    items.push_back(Item{.name = name + ".txt", .size = 1 + i % 3});
  }
  return test::write_archive(test::Writer::SevenZip, items, kFastest);
}

TEST(SevenZipListing, HeaderTablesStayWithinTheBudgetAndBigHonestHeadersAreListed) {
  Project p;
  const std::vector<std::string> abc = {"a", "b", "c"};
  const auto listed = decltype(preview(p, ""))(proto::ArchivePreview{
      "",
      "7z",
      {entry("a", false, 0, std::nullopt), entry("b", false, 0, std::nullopt), entry("c", false, 0, std::nullopt)},
      false});
  // Entries per header byte: a bit each. Within the directory budget libarchive reads the header,
  // beyond it the archive is refused before libarchive allocates anything for it.
  const uint64_t at_budget = (kSevenZipDirectoryBudget - (1u << 20)) / 128;
  // libarchive reads an archive property's kind and size but not its bytes: a reader that skips
  // them never sees the files libarchive reads there.
  Bytes hidden_crowd = {0x01, 0x02, 0x42};  // kHeader, kArchiveProperties, some property
  {
    Bytes hidden = {0x00};  // libarchive's end of the properties
    const Bytes files = test::sevenzip_files_info(4000000, {});
    hidden.insert(hidden.end(), files.begin(), files.end() - 1);
    test::sevenzip_number(hidden_crowd, hidden.size());
    hidden_crowd.insert(hidden_crowd.end(), hidden.begin(), hidden.end());
    hidden_crowd.insert(hidden_crowd.end(), {0x00, 0x00});  // the files' kEnd (or the properties'), the header's
  }
  enum class Want : uint8_t { Abc, Refused, Read, FirstFifty };
  struct Case {
    const char* name;
    Bytes bytes;
    Want want;
  } cases[] = {
      {"plain.7z", test::make_7z_of_empty_files(3, abc, false), Want::Abc},
      {"packed.7z", test::make_7z_of_empty_files(3, abc, true), Want::Abc},
      {"near-budget.7z", test::make_7z_of_empty_files(at_budget, {}, false), Want::Read},
      {"crowd.7z", test::make_7z_of_empty_files(4000000, {}, false), Want::Refused},
      {"packed-crowd.7z", test::make_7z_of_empty_files(4000000, {}, true), Want::Refused},
      {"hidden-crowd.7z", test::make_7z(hidden_crowd, false), Want::Refused},
      {"honest-crowd.7z", big_honest_7z(100000), Want::FirstFifty},
      // libarchive reads a link's target whole as it lists the link: 40 MiB of it, from 40 KB.
      {"long-link.7z",
       test::write_archive(test::Writer::SevenZip, {{.name = "link", .link = std::string(40 << 20, 'a')}}, kFastest),
       Want::Refused},
  };
#ifdef QV_TRACK_ALLOCATIONS
  ASSERT_TRUE(allocations_watched());
#endif
  for (auto& c : cases) {
    p.file(c.name, text(c.bytes));
    const auto r = preview_within_budget(p, c.name);
    switch (c.want) {
      case Want::Abc: {
        auto want = listed;
        std::get<proto::ArchivePreview>(want).path = c.name;
        EXPECT_EQ(r, want) << c.name;
        break;
      }
      case Want::Refused: EXPECT_EQ(r, decltype(r)(kUnreadable)) << c.name; break;
      case Want::Read: break;
      case Want::FirstFifty: {
        ASSERT_TRUE(std::holds_alternative<proto::ArchivePreview>(r)) << c.name << ": " << std::get<std::string>(r);
        const auto& listing = std::get<proto::ArchivePreview>(r);
        EXPECT_TRUE(listing.has_more) << c.name;
        ASSERT_EQ(listing.entries.size(), kArchiveEntryLimit) << c.name;
        EXPECT_EQ(listing.entries.front().path.size(), 150u) << c.name;
        EXPECT_TRUE(listing.entries.front().path.starts_with("project/src/components/module-000/")) << c.name;
        break;
      }
    }
  }
}

// libarchive reads a symbolic link's target as it lists the link: it decodes the link's solid
// block from its start, into decoders as large as the block's coders declare, and from then on the
// data of every entry it steps over. A listing stops before the entry that would decode too much,
// or into too large a decoder, and refuses the archive when that is its first entry.
TEST(SevenZipListing, LinksAreListedWithinTheDecodingLimits) {
  Project p;
  using test::SolidFile;
  constexpr uint64_t kZeros = 256u << 20;  // four times the decoding limit, deflated into 250 KB
  static_assert(kZeros > kSevenZipDecodeLimit);
  const SolidFile zeros{.name = "zeros", .size = kZeros}, small{.name = "zeros", .size = 4096},
      link{.name = "link", .size = 5, .link = true}, after{.name = "after", .size = 5};
  const auto listed_zeros = entry("zeros", false, kZeros, std::nullopt);
  const auto listed_small = entry("zeros", false, 4096, std::nullopt);
  const auto listed_link = entry("link", false, 0, std::nullopt);
  const auto listed_after = entry("after", false, 5, std::nullopt);
  // The block's output: zeros for the files named so, "zeros" for the link, the name for the rest.
  auto runs_of = [](const std::vector<SolidFile>& files) {
    std::vector<test::Run> runs;
    for (const auto& f : files)
      runs.push_back(f.link              ? test::Run{0, "zeros"}
                     : f.name == "zeros" ? test::Run{.zeros = f.size}
                                         : test::Run{0, f.name});
    return runs;
  };
  auto deflated = [&](const std::vector<SolidFile>& files) {
    const auto runs = runs_of(files);
    return test::make_solid_7z(test::deflate_coder(), test::deflated(runs), test::size_of(runs), files);
  };
  // The block stored under LZMA2 with the dictionary size byte `dictionary`.
  auto lzma2 = [&](uint8_t dictionary, const std::vector<SolidFile>& files) {
    Bytes out;
    for (const auto& r : runs_of(files)) {
      out.insert(out.end(), r.zeros, 0);
      out.insert(out.end(), r.text.begin(), r.text.end());
    }
    return test::make_solid_7z(test::lzma2_coder(dictionary), test::lzma2_stored(out), out.size(), files);
  };
  // A block whose packed bytes are never decoded within the limits.
  auto undecoded = [&](const Bytes& coder, const std::vector<SolidFile>& files) {
    return test::make_solid_7z(coder, Bytes(64, 0x5A), test::size_of(runs_of(files)), files);
  };
  // The same block after unused Copy folders declaring `unused` bytes each: one of 2^64 - 1, or two
  // whose sizes add up past 2^64, put every position after them beyond the limits (a sum that
  // saturates is never within them), where a small one changes nothing.
  auto after_unused = [&](const std::vector<uint64_t>& unused, const std::vector<SolidFile>& files) {
    const auto runs = runs_of(files);
    return test::make_solid_7z(test::deflate_coder(), test::deflated(runs), test::size_of(runs), files, unused);
  };
  const Bytes ppmd_1gib = {0x23, 0x03, 0x04, 0x01, 0x05, 0x06, 0x00, 0x00, 0x00, 0x40};  // order 6, 1 GiB model
  const Bytes zstd = {0x04, 0x04, 0xF7, 0x11, 0x01};  // a coder libarchive 3.6 does not know
  const std::vector<ArchiveEntry> abc = {entry("a", false, 0, std::nullopt), entry("b", false, 0, std::nullopt),
                                         entry("c", false, 0, std::nullopt)};
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::vector<ArchiveEntry>> entries;  // none: refused
    bool has_more = false;
  } cases[] = {
      {"link-after-zeros.7z", deflated({zeros, link, after}), {{listed_zeros}}, true},
      {"zeros-after-link.7z", deflated({link, zeros, after}), {{listed_link, listed_zeros}}, true},
      // The read that would find the end after them would decode them: the header says there is no more.
      {"zeros-last.7z", deflated({link, zeros}), {{listed_link, listed_zeros}}, false},
      {"small-block.7z", deflated({small, link, after}), {{listed_small, listed_link, listed_after}}, false},
      {"dictionary-1mib.7z", lzma2(16, {small, link, after}), {{listed_small, listed_link, listed_after}}, false},
      {"dictionary-4gib.7z", lzma2(40, {small, link, after}), {{listed_small}}, true},
      {"dictionary-4gib-no-link.7z", lzma2(40, {small, after}), {{listed_small, listed_after}}, false},
      {"dictionary-4gib-link-first.7z", lzma2(40, {link, small}), std::nullopt, false},
      {"ppmd-1gib.7z", undecoded(ppmd_1gib, {small, link, after}), {{listed_small}}, true},
      {"unknown-coder.7z", undecoded(zstd, {small, link, after}), {{listed_small}}, true},
      {"unused-huge-folder-first.7z", after_unused({UINT64_MAX}, {zeros, link, after}), {{listed_zeros}}, true},
      {"unused-halves-first.7z",
       after_unused({uint64_t{1} << 63, uint64_t{1} << 63}, {zeros, link, after}),
       {{listed_zeros}},
       true},
      {"unused-huge-folder-link-first.7z", after_unused({UINT64_MAX}, {link, small}), std::nullopt, false},
      {"unused-small-folder-first.7z",
       after_unused({16}, {small, link, after}),
       {{listed_small, listed_link, listed_after}},
       false},
      {"header-dictionary-1mib.7z", test::make_7z_of_empty_files(3, {"a", "b", "c"}, true, test::lzma2_coder(16)), abc,
       false},
      {"header-dictionary-4gib.7z", test::make_7z_of_empty_files(3, {"a", "b", "c"}, true, test::lzma2_coder(40)),
       std::nullopt, false},
  };
#ifdef QV_TRACK_ALLOCATIONS
  ASSERT_TRUE(allocations_watched());
#endif
  for (auto& c : cases) {
    p.file(c.name, text(c.bytes));
    const auto r = preview_within_budget(p, c.name);
    if (!c.entries) {
      EXPECT_EQ(r, decltype(r)(kUnreadable)) << c.name;
      continue;
    }
    EXPECT_EQ(r, decltype(r)(proto::ArchivePreview{c.name, "7z", *c.entries, c.has_more})) << c.name;
  }
}

TEST(GzipFile, OneEntryFromTheHeaderAndTheTrailer) {
  Project p;
  const std::string content(1000, 'c');
  struct Case {
    const char* file;
    test::GzipFields fields;
    std::variant<ArchiveEntry, std::string> want;
  } cases[] = {
      {"notes.txt.gz", {}, entry("notes.txt", false, 1000, std::nullopt)},
      {"a.gz", {.fname = "inner.txt", .mtime = 1700000000}, entry("inner.txt", false, 1000, kNov14)},
      {"b.gz", {.fname = ".\\dir\\x"}, entry("dir/x", false, 1000, std::nullopt)},
      {"c.gz", {.fname = "../evil"}, entry("c", false, 1000, std::nullopt)},
      {"d.gz", {.fname = "caf\xE9"}, entry("d", false, 1000, std::nullopt)},  // Latin-1, not UTF-8
      {".gz", {}, entry(".gz", false, 1000, std::nullopt)},
      {"e.gz",
       {.fname = "e.bin", .extra = "xx", .comment = "hi", .header_crc = true},
       entry("e.bin", false, 1000, std::nullopt)},
      {"f.gz", {.fname = "f.bin", .header_crc = true, .bad_header_crc = true}, kUnreadable},
      {"g.gz", {.reserved_flags = 0x20}, kUnreadable},
  };
  for (const auto& c : cases) {
    p.file(c.file, text(test::make_gzip(content, c.fields)));
    auto r = preview(p, c.file);
    if (auto* want = std::get_if<ArchiveEntry>(&c.want)) {
      EXPECT_EQ(r, (decltype(r)(proto::ArchivePreview{c.file, "gz", {*want}, false}))) << c.file;
    } else {
      EXPECT_EQ(r, decltype(r)(std::get<std::string>(c.want))) << c.file;
    }
  }
  p.file("short.gz", text(test::make_gzip(content)).substr(0, 9));
  p.file("plain.gz", "just text");
  for (const char* name : {"short.gz", "plain.gz"}) EXPECT_EQ(preview(p, name), decltype(preview(p, ""))(kUnreadable));
}

TEST(ArchivePreview, SizeLimitSparesSingleGzipFiles) {
  Project p;
  constexpr off_t k300MiB = 300 << 20;
  for (const char* name : {"big.zip", "big.tar", "big.7z", "big.tgz"}) {
    p.file(name, "x");
    ASSERT_EQ(::truncate(p.path(name).c_str(), k300MiB), 0);
    EXPECT_EQ(preview(p, name), decltype(preview(p, ""))(fmt::format("too_large {}/268435456", k300MiB))) << name;
  }
  // Sparse: only the header and the trailer are real, and only they are read.
  p.file("big.gz", text(test::make_gzip("", {.fname = "disk.img", .mtime = 1700000000})).substr(0, 19));
  ASSERT_EQ(::truncate(p.path("big.gz").c_str(), k300MiB), 0);
  {
    std::FILE* f = std::fopen(p.path("big.gz").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, k300MiB - 4, SEEK_SET);
    std::fwrite("\x78\x56\x34\x12", 1, 4, f);
    std::fclose(f);
  }
  EXPECT_EQ(preview(p, "big.gz"), (decltype(preview(p, ""))(proto::ArchivePreview{
                                      "big.gz", "gz", {entry("disk.img", false, 0x12345678, kNov14)}, false})));
}

TEST(ArchivePreview, OpenErrorsOfTheFileAreAnsweredAsTheyAre) {
  if (test::running_as_root()) GTEST_SKIP() << "root opens every file";
  Project p;
  p.file("a.zip", text(archive_of(Kind::Zip, {"x"})));
  p.file("a.tar", text(archive_of(Kind::Tar, {"x"})));
  p.file("a.gz", text(test::make_gzip("x")));
  p.file("a.7z", text(archive_of(Kind::SevenZip, {"x"})));
  for (const char* name : {"a.zip", "a.tar", "a.gz", "a.7z"}) ASSERT_EQ(::chmod(p.path(name).c_str(), 0), 0);
  for (const char* name : {"a.zip", "a.tar", "a.gz"})
    EXPECT_EQ(preview(p, name), decltype(preview(p, ""))("permission_denied: permission denied")) << name;
  // 7z opens the file itself: any failure there is the archive's.
  EXPECT_EQ(preview(p, "a.7z"), decltype(preview(p, ""))(kUnreadable));
}

TEST(ArchiveWalk, BudgetAndCancellationStopBetweenEntries) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(fmt::format("f{}", i));
  for (Kind kind : {Kind::Zip, Kind::Tar, Kind::TarGz, Kind::SevenZip}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Bytes bytes = archive_of(kind, ten);
    // Each look at the clock is one second later; the budget is three.
    int calls = 0;
    WalkOptions slow{.budget = std::chrono::seconds(3),
                     .now = [&] { return Clock::time_point(std::chrono::seconds(++calls)); }};
    auto r = list(kind, bytes, slow);
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->entries.size(), 3u);
    EXPECT_TRUE(r->has_more);

    // A cancel arriving while the second entry is due.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ScopedCancelToken token(flag);
    int seen = 0;
    WalkOptions cancelling{.now = [&] {
      if (++seen == 3) flag->store(true);
      return Clock::now();
    }};
    auto c = list(kind, bytes, cancelling);
    ASSERT_TRUE(c.ok()) << error_of(c);
    EXPECT_EQ(c->entries.size(), 1u);
    EXPECT_TRUE(c->has_more);
  }
  Project p;
  p.file("a.zip", text(archive_of(Kind::Zip, ten)));
  ScopedCancelToken token(std::make_shared<std::atomic<bool>>(true));
  EXPECT_EQ(preview(p, "a.zip"), decltype(preview(p, ""))("cancelled: workspace request was cancelled (retryable)"));
}

// libarchive decodes what it reads: its reads stop once the request is cancelled or past its
// deadline, so a listing decoding a big block (here a compressed tar stepping over a big entry;
// 7z blocks are read through the same feed) answers "cancelled" or "timed out" mid-block instead
// of decoding on. Without either, the same archive lists whole.
TEST(ArchiveWalk, DecodingStopsOnCancelAndAtTheRequestsDeadline) {
  const Bytes tgz = test::gzip_of(
      test::write_archive(test::Writer::Tar, {{.name = "big", .size = 32u << 20}, {.name = "after", .size = 5}}));
  struct Case {
    Kind kind;
    const Bytes* bytes;
    size_t entries;
  } cases[] = {{Kind::TarGz, &tgz, 2}};
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // The wall clock reads a second later at each look, and cancels at the tenth when asked to.
    int readings = 0;
    bool cancel_at_ten = false;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const WallClock wall = [&] {
      if (++readings == 10 && cancel_at_ten) flag->store(true);
      return start + std::chrono::seconds(readings);
    };
    ScopedCancelToken token(flag);
    {
      ScopedRequestDeadline deadline(1700100000000, wall);
      auto whole = list(c.kind, *c.bytes);
      ASSERT_TRUE(whole.ok()) << error_of(whole) << " after " << readings << " readings";
      EXPECT_EQ(whole->entries.size(), c.entries);
      EXPECT_FALSE(whole->has_more);
      EXPECT_GT(readings, 40) << "the block is read in many pieces";
    }
    readings = 0;
    {
      ScopedRequestDeadline deadline(1700000010000, wall);
      EXPECT_EQ(error_of(list(c.kind, *c.bytes)), "timeout: workspace request timed out (retryable)");
      EXPECT_LE(readings, 12) << "reads went on past the deadline";
    }
    readings = 0;
    cancel_at_ten = true;
    {
      ScopedRequestDeadline deadline(1700100000000, wall);
      EXPECT_EQ(error_of(list(c.kind, *c.bytes)), "cancelled: workspace request was cancelled (retryable)");
      EXPECT_LE(readings, 12) << "reads went on after the cancel";
    }
  }
}

// Sets TZ for one scope.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ArchiveTimes, UniversalTimeWhateverTheLocalZone) {
  ScopedTimeZone tokyo("Asia/Tokyo");
  ASSERT_EQ(::timezone, -9 * 3600) << "the zone is in force";
  Project p;
  p.file("hand.zip", text(test::make_zip(hand_made_zip_items())));
  p.file("t.tar", text(test::write_archive(test::Writer::Tar, tar_items())));
  p.file("t.7z", text(test::write_archive(test::Writer::SevenZip, {{.name = "a", .mtime = 1000000}})));
  p.file("t.gz", text(test::make_gzip("x", {.mtime = 1700000000})));
  using Preview = decltype(preview(p, ""));
  EXPECT_EQ(preview(p, "hand.zip"), Preview(proto::ArchivePreview{"hand.zip", "zip", hand_made_zip_listing(), false}));
  EXPECT_EQ(preview(p, "t.tar"), Preview(proto::ArchivePreview{"t.tar", "tar", tar_listing(), false}));
  EXPECT_EQ(preview(p, "t.7z"), Preview(proto::ArchivePreview{"t.7z", "7z", {entry("a", false, 0, 1000000)}, false}));
  EXPECT_EQ(preview(p, "t.gz"), Preview(proto::ArchivePreview{"t.gz", "gz", {entry("t", false, 1, kNov14)}, false}));
}

}  // namespace archive_preview_test
}  // namespace qv::workspace
