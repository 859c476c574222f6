// The private atomic write against real files in a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "support/fs.hpp"

namespace qv {
namespace atomic_file_test {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Counts direct children, hidden names included, so a leftover dot-file temporary raises the
// count. The standard directory iterator skips "." and "..".
size_t entries_in(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicFile, CreatesPrivateFileAndDirectories) {
  TempDir tmp;
  const fs::path target = tmp / "a/b/config.json";
  // The first pass has to create the directories and the file; the next two replace an existing
  // file, once with empty content and once with binary. The explicit length 3 keeps the leading
  // NUL, since without it the string would end there and be empty.
  for (const std::string& content : {std::string("{\n  \"x\": 1\n}\n"), std::string(), std::string("\0\xff\n", 3)}) {
    ASSERT_TRUE(write_private_file_atomic(target, content));
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(file_mode(target), 0600u);
    EXPECT_EQ(entries_in(target.parent_path()), 1u) << "temporary file left behind";
  }
  // Both levels were missing before the first write, so this covers each created directory and not
  // just the innermost.
  EXPECT_EQ(file_mode(tmp / "a"), 0700u);
  EXPECT_EQ(file_mode(tmp / "a/b"), 0700u);
}

TEST(AtomicFile, ReplacementIsPrivateWhateverTheOldModeWas) {
  TempDir tmp;
  const fs::path target = tmp / "recent.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  // The new mode comes from the replacement file, so the 0644 set above must not carry over.
  ASSERT_TRUE(write_private_file_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(file_mode(target), 0600u);
}

TEST(AtomicFile, FailureBeforeRenameKeepsOldContent) {
  TempDir tmp;
  const fs::path target = tmp / "config.json";
  write_file(target, "old content");
  fs::path seen_tmp;
  // The callback runs after the temporary file is written and before the rename. Returning a
  // failure from it stops the write there, and that error reaches the caller unchanged.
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
  // A failed write removes its own temporary file.
  EXPECT_FALSE(fs::exists(seen_tmp));
  // The temporary sits in the target's directory because a rename is atomic only within one
  // filesystem.
  EXPECT_EQ(seen_tmp.parent_path(), tmp.path());
  // rfind with position 0 matches only at the start, so this is a prefix test that leaves the
  // trailing counter open.
  EXPECT_EQ(seen_tmp.filename().string().rfind(fmt::format(".config.json.tmp-{}-", ::getpid()), 0), 0u);
}

TEST(AtomicFile, LeftOverTemporaryNameIsNeverReused) {
  TempDir tmp;
  const fs::path target = tmp / "config.json";
  write_file(target, "old");
  // The peeked number is the one the next write will put in its temporary name, so no other write
  // may come between here and that call. With n = 5, the planted file ends in "-5", the first
  // write collides with it, the counter moves to 6, and the retry uses "-6" and succeeds.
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
  // The counter and the rest of the message follow this prefix, so the destination is checked
  // separately.
  EXPECT_EQ(r.error().message().rfind("failed to move " + (tmp / ".taken.tmp-").string(), 0), 0u);
  EXPECT_NE(r.error().message().find(" into place at " + target.string()), std::string::npos);
  // Only the directory "taken" remains, so the temporary was removed after the failed rename.
  EXPECT_EQ(entries_in(tmp.path()), 1u);
  EXPECT_EQ(read_file(target / "inside"), "x");
}

TEST(AtomicFile, PlantedLinkAtTargetIsReplacedNotFollowed) {
  TempDir tmp;
  write_file(tmp / "elsewhere", "precious");
  // A rename replaces the link itself, whereas opening the target for writing would go through it
  // and overwrite "elsewhere".
  fs::create_symlink(tmp / "elsewhere", tmp / "config.json");
  ASSERT_TRUE(write_private_file_atomic(tmp / "config.json", "mine"));
  EXPECT_EQ(read_file(tmp / "elsewhere"), "precious");
  EXPECT_FALSE(fs::is_symlink(tmp / "config.json"));
  EXPECT_EQ(read_file(tmp / "config.json"), "mine");
}

// A process killed between its temporary file and the rename, as a crash or SIGKILL would: the
// name of the file it left.
fs::path leftover_of_killed_writer(const fs::path& target) {
  // The child dies inside the callback and cannot return anything, so the pipe carries the
  // temporary's name back to the parent.
  int names[2];
  if (::pipe(names) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)detail::write_private_file_atomic(target, "half", [&](const fs::path& tmp) -> Result<void> {
      const std::string name = tmp.filename().string();
      (void)!::write(names[1], name.data(), name.size());
      ::raise(SIGKILL);
      // Not reached after SIGKILL; it only gives the lambda its return value.
      return {};
    });
    ::_exit(1);
  }
  ::close(names[1]);
  char buf[256];
  // The parent's write end is already closed, so if the child dies without writing, this read
  // returns 0 instead of blocking forever.
  const ssize_t n = ::read(names[0], buf, sizeof buf);
  ::close(names[0]);
  // Waiting also reaps the child. Until then it would be a zombie that still holds its pid, and
  // its process would not count as gone.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An empty path means no usable leftover: nothing was read, or the child reached _exit instead
  // of dying from a signal. Callers must check for it.
  if (n <= 0 || !WIFSIGNALED(status)) return {};
  return target.parent_path() / std::string(buf, static_cast<size_t>(n));
}

// Moves access and modification times back one hour. It must run after the last write to the file,
// which would make it recent again.
void age(const fs::path& file) {
  const timespec times[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The next write of a target removes what killed writers of that target left, once their
// process is gone and the file is old; nothing else that looks like it.
TEST(AtomicFile, LeftOversOfKilledWritersAreRemovedByTheNextWrite) {
  TempDir tmp;
  const fs::path target = tmp / "recent.json";
  const fs::path stale = leftover_of_killed_writer(target);
  ASSERT_FALSE(stale.empty()) << "the writer was not killed mid-write";
  ASSERT_TRUE(fs::exists(stale));
  // Made the same way as the stale file but never aged, so age is what sets the two apart.
  const fs::path fresh = leftover_of_killed_writer(target);
  ASSERT_FALSE(fresh.empty());
  const fs::path other_store = leftover_of_killed_writer(tmp / "config.json");
  ASSERT_FALSE(other_store.empty());
  // Cuts the fixed prefix, leaving pid and counter: ".recent.json.tmp-4321-7" gives "4321-7", and
  // then the pid "4321".
  const std::string dead = stale.filename().string().substr(std::string(".recent.json.tmp-").size());
  const std::string dead_pid = dead.substr(0, dead.find('-'));
  // Each name misses the pattern in one way: a running pid, a letter after the counter, no
  // counter, a doubled dash, no leading dot, or an extra suffix. All are aged below, so being
  // recent cannot be why they survive.
  const std::vector<fs::path> kept_names = {
      tmp / fmt::format(".recent.json.tmp-{}-7", ::getpid()),  // a live writer's
      tmp / fmt::format(".recent.json.tmp-{}-7x", dead_pid),    tmp / fmt::format(".recent.json.tmp-{}-", dead_pid),
      tmp / fmt::format(".recent.json.tmp--{}-7", dead_pid),    tmp / fmt::format("recent.json.tmp-{}-7", dead_pid),
      tmp / fmt::format(".recent.json.tmp-{}-7.bak", dead_pid),
  };
  for (const auto& k : kept_names) write_file(k, "x");
  // The name fits the pattern and the pid is dead, so only being a directory protects it.
  fs::create_directory(tmp / fmt::format(".recent.json.tmp-{}-8", dead_pid));
  for (const auto& f : kept_names) age(f);
  age(stale);
  age(other_store);
  age(tmp / fmt::format(".recent.json.tmp-{}-8", dead_pid));

  ASSERT_TRUE(write_private_file_atomic(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_FALSE(fs::exists(stale)) << stale;
  EXPECT_TRUE(fs::exists(fresh)) << "a recent file may still be written by a process in another pid namespace";
  EXPECT_TRUE(fs::exists(other_store)) << "another target's file is its own writer's business";
  for (const auto& k : kept_names) EXPECT_TRUE(fs::exists(k)) << k;
  EXPECT_TRUE(fs::is_directory(tmp / fmt::format(".recent.json.tmp-{}-8", dead_pid)));
}

TEST(AtomicFile, PathErrors) {
  TempDir tmp;
  EXPECT_EQ(write_private_file_atomic("/", "x").error().message(), "/ has no parent directory");
  // The path has a parent, but its last component is "..", which cannot name a file.
  const fs::path dotdot = tmp / "a/..";
  EXPECT_EQ(write_private_file_atomic(dotdot, "x").error().message(), dotdot.string() + " has no file name");
  write_file(tmp / "file", "");
  // A regular file stands where a directory is needed, so the error names the directory that could
  // not be created, not the target.
  auto r = write_private_file_atomic(tmp / "file/sub/x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to create " + (tmp / "file/sub").string());
  // Root bypasses permission bits, so the write below would succeed and the check would be
  // meaningless.
  if (::geteuid() != 0) {
    fs::create_directory(tmp / "ro");
    ::chmod((tmp / "ro").c_str(), 0500);
    // Mode 0500 allows listing and entering the directory but not adding entries, so the temporary
    // file cannot be created.
    auto denied = write_private_file_atomic(tmp / "ro/x.json", "x");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().causes().at(0), "Permission denied (os error 13)");
  }
}

}  // namespace atomic_file_test
}  // namespace qv
