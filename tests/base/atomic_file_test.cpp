// The private atomic write against real files in a temporary directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "support/fs.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

size_t entries_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, CreatesPrivateFileAndDirectories) {
  TempDir tmp;
  const fs::path target = tmp / "a/b/config.json";
  for (const std::string& content : {std::string("{\n  \"x\": 1\n}\n"), std::string(), std::string("\0\xff\n", 3)}) {
    ASSERT_TRUE(write_private_file_atomic(target, content));
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_EQ(entries_in(target.parent_path()), 1u) << "temporary file left behind";
  }
  EXPECT_EQ(file_mode(tmp / "a"), 0700u);
  EXPECT_EQ(file_mode(tmp / "a/b"), 0700u);
}

TEST(AtomicFile, ReplacementIsPrivateWhateverTheOldModeWas) {
  TempDir tmp;
  const fs::path target = tmp / "recent.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_private_file_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(file_mode(target), 0600u);
}

TEST(AtomicFile, FailureBeforeRenameKeepsOldContent) {
  TempDir tmp;
  const fs::path target = tmp / "config.json";
  write_file(target, "old content");
  fs::path seen_tmp;
  auto r = detail::write_private_file_atomic(target, "new content", [&](const fs::path& t) -> Result<void> {
    // At this point the new content is complete on disk beside the untouched target.
    seen_tmp = t;
    EXPECT_EQ(read_file(t), "new content");
    EXPECT_EQ(file_mode(t), 0600u);
    EXPECT_EQ(read_file(target), "old content");
    return fail("simulated crash");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "simulated crash");
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_FALSE(fs::exists(seen_tmp));
  EXPECT_EQ(seen_tmp.parent_path(), tmp.path());
  EXPECT_EQ(seen_tmp.filename().string().rfind(fmt::format(".config.json.tmp-{}-", ::getpid()), 0), 0u);
}

TEST(AtomicFile, LeftOverTemporaryNameIsNeverReused) {
  TempDir tmp;
  const fs::path target = tmp / "config.json";
  write_file(target, "old");
  const uint64_t n = detail::peek_private_write_counter();
  const fs::path leftover = tmp / fmt::format(".config.json.tmp-{}-{}", ::getpid(), n);
  write_file(leftover, "left over");
  auto r = write_private_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create " + leftover.string());
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0], "File exists (os error 17)");
  EXPECT_EQ(read_file(leftover), "left over");
  EXPECT_EQ(read_file(target), "old");
  // The failed call still used up its number.
  EXPECT_EQ(detail::peek_private_write_counter(), n + 1);
  EXPECT_TRUE(write_private_file_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
}

TEST(AtomicFile, RenameOntoDirectoryFailsCleanly) {
  TempDir tmp;
  const fs::path target = tmp / "taken";
  fs::create_directory(target);
  write_file(target / "inside", "x");
  auto r = write_private_file_atomic(target, "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to move " + (tmp / ".taken.tmp-").string(), 0), 0u);
  EXPECT_NE(r.error().message().find(" into place at " + target.string()), std::string::npos);
  EXPECT_EQ(entries_in(tmp.path()), 1u);
  EXPECT_EQ(read_file(target / "inside"), "x");
}

TEST(AtomicFile, PlantedLinkAtTargetIsReplacedNotFollowed) {
  TempDir tmp;
  write_file(tmp / "elsewhere", "precious");
  fs::create_symlink(tmp / "elsewhere", tmp / "config.json");
  ASSERT_TRUE(write_private_file_atomic(tmp / "config.json", "mine"));
  EXPECT_EQ(read_file(tmp / "elsewhere"), "precious");
  EXPECT_FALSE(fs::is_symlink(tmp / "config.json"));
  EXPECT_EQ(read_file(tmp / "config.json"), "mine");
}

TEST(AtomicFile, PathErrors) {
  TempDir tmp;
  EXPECT_EQ(write_private_file_atomic("/", "x").error().message(), "/ has no parent directory");
  const fs::path dotdot = tmp / "a/..";
  EXPECT_EQ(write_private_file_atomic(dotdot, "x").error().message(), dotdot.string() + " has no file name");
  write_file(tmp / "file", "");
  auto r = write_private_file_atomic(tmp / "file/sub/x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create " + (tmp / "file/sub").string());
  if (::geteuid() != 0) {
    fs::create_directory(tmp / "ro");
    ::chmod((tmp / "ro").c_str(), 0500);
    auto denied = write_private_file_atomic(tmp / "ro/x.json", "x");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().causes().at(0), "Permission denied (os error 13)");
  }
}

}  // namespace
}  // namespace qv
