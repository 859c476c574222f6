// read_file over real files: the decision order (database header, binary name, archive name,
// image, text), the limits, languages, and files that are not regular files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "workspace/file_preview.hpp"
#include "workspace/preview_hooks.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace preview_test {

using namespace std::chrono_literals;
using test::error_of;
using test::Project;

// A short description of a preview: "text <language> <content>", "image <mime> <n> bytes",
// "binary <size>", "too_large <size>/<limit>", or the error.
std::string describe(const WsResult<proto::FilePreview>& r) {
  // Errors return here, so the visit below dereferences only a result that holds a preview.
  if (!r) return error_of(r);
  // The written return type is required: one instantiation can hold both a std::string return and
  // the final string literal, and deduction would fail on the two types. An alternative without
  // its own branch comes out as "other" and so fails the comparison in a test.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, proto::TextPreview>) return "text " + v.language + " " + v.content;
        if constexpr (std::is_same_v<T, proto::ImagePreview>)
          return "image " + v.mime + " " + std::to_string(v.bytes.size()) + " bytes";
        if constexpr (std::is_same_v<T, proto::BinaryPreview>) return "binary " + std::to_string(v.size);
        if constexpr (std::is_same_v<T, proto::TooLargePreview>)
          return "too_large " + std::to_string(v.size) + "/" + std::to_string(v.limit);
        return "other";
      },
      *r);
}

// The default of 1 GiB lies above the limits these tests expect, so a caller that leaves it out
// sees the reader's own limit in a too_large answer, not the request's.
std::string read(const Project& p, std::string_view path, uint32_t max_bytes = 1u << 30,
                 proto::ImageVariant v = proto::ImageVariant::Thumbnail) {
  return describe(handle_read_file(p.files(), path, max_bytes, v));
}

// The length is explicit because the header ends in a zero byte: 15 characters plus that zero make
// 16, and a string built from the pointer alone would stop at 15.
const std::string kSqliteHeader("SQLite format 3\0", 16);

TEST(FilePreview, LimitsAndKinds) {
  Project p;
  p.file("one.txt", "x");
  p.file("two.txt", "xy");
  // These two sizes sit on either side of the text limit of 524288 bytes. The request allows
  // 10000000, so the smaller of the two limits decides and is the one reported.
  p.file("exact.md", std::string(524288, 'a'));
  p.file("over.md", std::string(524289, 'a'));
  // 600000 bytes is over the text limit but under the 1 MiB image limit. The content is only the
  // letter p, so image/png cannot come from the bytes.
  p.file("big.png", std::string(600000, 'p'));
  p.file("empty.txt", "");
  p.file("empty.png", "");
  // The explicit length keeps the zero byte and what follows it; without it the file would hold
  // just "a" and be text.
  p.file("nul.txt", std::string("a\0b", 3));
  p.file("latin1.txt", "caf\xe9");
  p.file("bom.txt", "\xEF\xBB\xBFhi");
  p.file("data.db", "not a database");
  // Only the last extension counts here: .gz in the middle does not make this an archive.
  p.file("data.gz.db", "x");
  p.file("lib.SO", "x");
  // 16 header bytes and 7 of "garbage" give the 23 in the expected answer.
  p.file("header.txt", kSqliteHeader + "garbage");
  struct Case {
    const char* path;
    uint32_t max_bytes;
    std::string want;
  } cases[] = {
      {"one.txt", 0, "text plain_text x"},  // 0 counts as 1
      {"two.txt", 0, "too_large 2/1"},
      {"two.txt", 10000000, "text plain_text xy"},
      {"exact.md", 10000000, "text markdown " + std::string(524288, 'a')},
      {"over.md", 10000000, "too_large 524289/524288"},
      {"big.png", 10000000, "image image/png 600000 bytes"},  // the image limit is 1 MiB
      {"big.png", 1000, "too_large 600000/1000"},
      {"empty.txt", 5, "text plain_text "},
      {"empty.png", 5, "image image/png 0 bytes"},
      {"nul.txt", 100, "binary 3"},
      {"latin1.txt", 100, "binary 4"},
      {"bom.txt", 100, "text plain_text \xEF\xBB\xBFhi"},
      {"data.db", 100, "binary 14"},
      {"data.gz.db", 100, "binary 1"},
      {"lib.SO", 100, "binary 1"},
      // The SQLite header but no schema that can be read: the ordinary route, which sees a zero byte.
      {"header.txt", 100, "binary 23"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(p, c.path, c.max_bytes), c.want) << c.path;
}

TEST(FilePreview, PreviewCarriesTheRequestTextAndTheLinkTargetsContent) {
  Project p;
  p.file("src/main.rs", "fn main() {}");
  p.link("alias", "src/main.rs");
  auto r = handle_read_file(p.files(), "./alias", 100, proto::ImageVariant::Original);
  ASSERT_TRUE(r.ok()) << error_of(r);
  // This refers into r, and std::get throws if r holds another kind of preview.
  auto& text = std::get<proto::TextPreview>(*r);
  EXPECT_EQ(text.path, "./alias");
  EXPECT_EQ(text.language, "rust");  // from the resolved file's name
  EXPECT_EQ(text.content, "fn main() {}");
  EXPECT_FALSE(text.truncated);
}

TEST(FilePreview, OversizedDatabaseIsTooLargeWithTheDatabaseLimit) {
  Project p;
  // The name would make this text with a limit of 524288; the expected database limit of 67108864
  // shows that the header is looked at first.
  p.file("huge.bin.txt", kSqliteHeader);
  // Sparse: 64 MiB + 1 without writing them.
  ASSERT_EQ(::truncate(p.path("huge.bin.txt").c_str(), 67108865), 0);
  EXPECT_EQ(read(p, "huge.bin.txt"), "too_large 67108865/67108864");
}

TEST(FilePreview, NotRegularFilesAndPathErrors) {
  Project p;
  p.dir("dir");
  p.link("escape", p.outside().string());
  p.file("f.txt", "x");
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"dir", "invalid_request: path is not a file"},
      {"", "invalid_request: path is not a file"},
      {"missing.txt", "not_found: path was not found"},
      {"f.txt/x", "not_found: path was not found"},
      {"../outside", "path_outside_project: path is outside the current project"},
      {"escape", "path_outside_project: path is outside the current project"},
  };
  // The empty path stands for the project root, so it fails as a directory and not as a missing
  // file.
  for (const auto& c : cases) EXPECT_EQ(read(p, c.path), c.want) << c.path;
}

// A FIFO must never hold a pool thread: it is refused without being opened.
TEST(FilePreview, FifoIsAnsweredAtOnce) {
  Project p;
  p.fifo("pipe.txt");
  p.fifo("pipe.db");
  // One name reads as text and the other as binary. Both must give the same refusal, so the file
  // type has to be checked before the name can answer "binary".
  for (const char* name : {"pipe.txt", "pipe.db"}) {
    // The async policy forces a real thread; a deferred call would never become ready and would
    // run only inside get().
    auto answer = std::async(std::launch::async, [&] { return read(p, name); });
    if (answer.wait_for(1s) != std::future_status::ready) {
      // Unblock a reader stuck in open() so the test can end, then fail.
      int fd = ::open(p.path(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // Closing the only writer gives a released reader end of file. With no reader waiting, the
      // nonblocking open fails and there is nothing to close.
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "read_file of a FIFO did not answer within 1 s";
    }
    // The failure above is not fatal, so get() still runs and joins the thread's work before p
    // goes away.
    EXPECT_EQ(answer.get(), "invalid_request: path is not a file") << name;
  }
}

TEST(FilePreview, UnreadableFileIsBinaryByNameOrPermissionDenied) {
  // Mode 0 does not stop root, so notes.txt would be read and the last expectation would fail.
  if (test::running_as_root()) GTEST_SKIP() << "root opens every file";
  Project p;
  p.file("tool.exe", "MZ");
  p.file("notes.txt", "secret");
  ::chmod(p.path("tool.exe").c_str(), 0);
  ::chmod(p.path("notes.txt").c_str(), 0);
  // The name settles this one, and the size of 2 is available without opening the file. notes.txt
  // needs its content, so there the refused open shows.
  EXPECT_EQ(read(p, "tool.exe"), "binary 2");
  EXPECT_EQ(read(p, "notes.txt"), "permission_denied: permission denied");
}

TEST(FilePreview, RegularFileChecksRefuseLinksAndDirectories) {
  Project p;
  p.file("f.txt", "x");
  p.link("l", "f.txt");
  p.dir("d");
  EXPECT_TRUE(check_regular_file(p.path("f.txt").string()).ok());
  // The link's target is a regular file, yet the link is refused: the last component is judged
  // itself and not followed.
  EXPECT_EQ(error_of(check_regular_file(p.path("l").string())), "invalid_request: path is not a regular file");
  EXPECT_EQ(error_of(check_regular_file(p.path("d").string())), "invalid_request: path is not a regular file");
  EXPECT_EQ(error_of(open_regular_file(p.path("l").string())), "invalid_request: path points at a reparse point");
  auto opened = open_regular_file(p.path("f.txt").string());
  ASSERT_TRUE(opened.ok());
  // Checked fatally because the next line dereferences info.
  ASSERT_TRUE(opened->info);
  EXPECT_EQ(opened->info->type, platform::FileType::Regular);
}

TEST(FilePreview, LanguageFromNameThenExtension) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/p/README", "plain_text"},    {"/p/Makefile", "makefile"},     {"/p/.env", "config"},
      {"/p/prod.env", "config"},      {"/p/CMakeLists.txt", "cmake"},  {"/p/x.H", "c"},
      {"/p/app.js.map", "json"},      {"/p/Dockerfile", "dockerfile"}, {"/p/Gemfile", "ruby"},
      {"/p/build.gradle", "groovy"},  {"/p/a.tsx", "typescript"},      {"/p/name.", "plain_text"},
      {"/p/notes.txt", "plain_text"}, {"/p/x.\xFF", "plain_text"},     {"/p/..rs", "rust"},
  };
  // The paths are plain text with no files behind them. A whole name wins over the extension, as
  // CMakeLists.txt gives cmake and not plain_text; otherwise the last extension counts in either
  // case, so x.H gives c.
  for (const auto& c : cases) EXPECT_EQ(detect_file_language(c.path), c.want) << c.path;
}

TEST(FilePreview, ArchiveKindsFromTheLowerCasedName) {
  struct Case {
    const char* name;
    std::optional<ArchiveKind> want;
  } cases[] = {
      {"archive.tar.gz", ArchiveKind::TarGz},
      {"x.tgz", ArchiveKind::Tgz},
      {"app.jar", ArchiveKind::Zip},
      {"pkg.nupkg", ArchiveKind::Zip},
      {"a.7z", ArchiveKind::SevenZip},
      {".7z", ArchiveKind::SevenZip},
      {"a.tar", ArchiveKind::Tar},
      {"data.db.gz", ArchiveKind::Gz},
      {".gz", ArchiveKind::Gz},
      {"a.gzip", std::nullopt},
      {"zip", std::nullopt},
  };
  // The longer suffix has to win, or archive.tar.gz would come out as Gz. The dot is part of the
  // suffix: ".gz" alone matches, "zip" does not.
  for (const auto& c : cases) EXPECT_EQ(archive_kind_for_name(c.name), c.want) << c.name;
  EXPECT_EQ(archive_format(ArchiveKind::TarGz), "tar.gz");
}

}  // namespace preview_test
}  // namespace qv::workspace
