// The program's own directories against what a cloned project or a hostile tool can leave in
// their place: links, files, FIFOs, devices.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/state_dir.hpp"
#include "base/store_io.hpp"
#include "base/utf8.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/lock_holder.hpp"
#include "support/no_file_override.hpp"

namespace qv {
namespace state_dir_test {

namespace fs = std::filesystem;
using testing::file_mode;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The refusal names the directory that is a link, even when the caller asked for a file inside it.
std::string link_refusal(const fs::path& p) {
  return p.string() + " is a symbolic link; quorvane does not follow links in its own directories";
}

TEST(StateDir, OwnDirectoryIsNeverReachedThroughALink) {
  TempDir tmp;
  fs::create_directories(tmp / "elsewhere");
  ::chmod((tmp / "elsewhere").c_str(), 0755);
  write_file(tmp / "file", "x");
  struct Case {
    const char* what;
    // Each case puts something different at the directory's name, with its parent already in
    // place.
    std::function<void(const fs::path&)> plant;  // what sits at the directory's name
    std::string error;                           // empty: opens
  };
  const fs::path dir = tmp / "project/.quorvane";
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, ""},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, ""},
      {"link to a directory", [&](const fs::path& p) { fs::create_directory_symlink(tmp / "elsewhere", p); },
       link_refusal(dir)},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(tmp / "nowhere", p); }, link_refusal(dir)},
      {"file", [&](const fs::path& p) { write_file(p, "x"); }, dir.string() + " is not a directory"},
  };
  for (const auto& c : cases) {
    // A fresh start for each case; remove_all deletes a planted link itself and leaves what it
    // points to alone.
    fs::remove_all(tmp / "project");
    fs::create_directories(tmp / "project");
    c.plant(dir);
    auto opened = StateDir::open(dir);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << c.what << ": " << opened.error().message();
      // symlink_status does not follow links, so this holds only for a real directory at that
      // name.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir))) << c.what;
      EXPECT_EQ(opened->path(), dir);
    } else {
      ASSERT_FALSE(opened) << c.what;
      EXPECT_EQ(opened.error().message(), c.error) << c.what;
      // The variant that creates nothing has to refuse the same things with the same words, or a
      // caller that only reads could still pass through a link.
      auto existing = StateDir::open_existing(dir);
      ASSERT_FALSE(existing) << c.what;
      EXPECT_EQ(existing.error().message(), c.error) << c.what;
    }
  }
  EXPECT_EQ(file_mode(tmp / "elsewhere"), 0755u) << "nothing changed through a link";

  // Created directories are private; an existing one keeps its mode; nothing is made by
  // open_existing; links before the last component are the user's and followed.
  fs::remove_all(tmp / "project");
  // A missing directory is not an error here: the result succeeds and holds nothing.
  auto absent = StateDir::open_existing(tmp / "project/.quorvane");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_FALSE(fs::exists(tmp / "project"));
  // Both levels are missing at this point, so both are created, and each gets mode 0700.
  ASSERT_TRUE(StateDir::open(tmp / "project/.quorvane"));
  EXPECT_EQ(file_mode(tmp / "project"), 0700u);
  EXPECT_EQ(file_mode(tmp / "project/.quorvane"), 0700u);
  // Here the link stands for the project folder, an earlier component of the path, while .quorvane
  // itself is a real directory.
  fs::create_directory_symlink(tmp / "project", tmp / "via-link");
  auto child = StateDir::open(tmp / "via-link/.quorvane");
  ASSERT_TRUE(child);
  auto pairing = child->child("pairing");
  ASSERT_TRUE(pairing);
  // The path keeps the spelling it was opened with, link included, while the directory is really
  // made inside the project.
  EXPECT_EQ(pairing->path(), tmp / "via-link/.quorvane/pairing");
  EXPECT_TRUE(fs::is_directory(tmp / "project/.quorvane/pairing"));
}

TEST(StateDir, PrivateWritesNeverGoThroughALinkedDirectory) {
  TempDir tmp;
  fs::create_directories(tmp / "elsewhere");
  fs::create_directories(tmp / "project");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "project/.quorvane");
  // The parent directory is checked before anything is written, so the error is about .quorvane
  // and not about the file.
  auto r = write_private_file_atomic(tmp / "project/.quorvane/session_shell.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), link_refusal(tmp / "project/.quorvane"));
  // Empty means that not even a temporary file was created behind the link.
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST(StoreFiles, OnlyRegularFilesAreReadAndNothingBlocks) {
  TempDir tmp;
  const fs::path dir = tmp / "config";
  fs::create_directories(dir);
  write_file(dir / "regular", "{}");
  write_file(tmp / "target", "secret");
  fs::create_symlink(tmp / "target", dir / "link");
  // A plain open of a FIFO for reading waits until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "dir");
  // Twice the 1024 bytes that the reader is allowed below, so it must be refused rather than cut
  // short.
  write_file(dir / "big", std::string(2048, ' '));
  struct Case {
    const char* name;
    std::optional<std::string> content;  // when read
    std::string error;                   // when refused
  };
  // A missing file has neither content nor error: the read succeeds and holds nothing, so callers
  // can tell it from a refusal.
  const Case cases[] = {
      {"regular", "{}", ""},
      {"missing", std::nullopt, ""},
      {"link", std::nullopt, "it is a symbolic link, which quorvane does not follow"},
      {"fifo", std::nullopt, "it is a FIFO, not a regular file"},
      {"dir", std::nullopt, "Is a directory (os error 21)"},
      {"big", std::nullopt, "File too large (os error 27)"},
  };
  auto opened = StateDir::open(dir);
  ASSERT_TRUE(opened);
  for (const auto& c : cases) {
    Result<std::optional<std::string>> got = std::optional<std::string>();
    // Reading under a deadline turns a blocked open into a failed check that names the case
    // instead of a test run that hangs.
    bool in_time = testing::returns_within(dir / "fifo", [&] { got = read_regular_file_at(*opened, c.name, 1024); });
    ASSERT_TRUE(in_time) << c.name << " blocked the reader";
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.content) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
  // The path-level reader names the file.
  auto fifo = read_store_file(dir / "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "failed to read " + (dir / "fifo").string());
}

TEST(StoreFiles, AStoreLockIsHeldUntilDroppedAndAStuckHolderIsAClearError) {
  TempDir tmp;
  const fs::path store = tmp / "config/quorvane/recent.json";
  const fs::path lock_file = tmp / "config/quorvane/recent.json.lock";
  {
    // Nothing exists yet under config, so taking the lock also creates the folders, private to the
    // owner like the lock file.
    auto held = lock_store_file(store);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(file_mode(lock_file), 0600u);
    EXPECT_EQ(file_mode(lock_file.parent_path()), 0700u);
    // Another taker (its own open, as in another process) waits for its limit, then says why.
    auto second = lock_store_file(store, std::chrono::seconds(1));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "failed to lock " + lock_file.string());
    EXPECT_EQ(second.error().causes(),
              std::vector<std::string>{"timed out after 1 s waiting for another quorvane process"});
  }
  EXPECT_TRUE(lock_store_file(store, std::chrono::seconds(1)));  // released with the first

  // A queue that moves is waited out: while turns keep ending (here, the turn counter in the lock
  // file moving as other holders' would), a waiter outlasts its limit and gets the lock.
  {
    auto held = lock_store_file(store);
    ASSERT_TRUE(held) << held.error().message();
    // Filled in by the thread and read only after the join, so the two never touch it at the same
    // time.
    std::optional<Result<StoreLock>> waited;
    std::thread waiter([&] { waited.emplace(lock_store_file(store, std::chrono::seconds(1))); });
    // A descriptor of its own writes the counter, so the lock that is held is not disturbed.
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Ten steps of 300 ms make 3 s, three times the waiter's limit, yet no single value stands for
    // as long as 1 s. Only a waiter that restarts its limit at each change is still waiting at the
    // end.
    for (uint64_t n = 1000; n < 1010; ++n) {
      ASSERT_EQ(::pwrite(fd, &n, sizeof n, 0), static_cast<ssize_t>(sizeof n));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ::close(fd);
    held = lock_store_file(tmp / "elsewhere/recent.json");  // drops the first lock
    waiter.join();
    ASSERT_TRUE(waited && *waited) << "a waiter gave up on a moving queue: " << waited->error().message();
  }

  // Something else in the lock file's place is refused at once, never followed or waited on.
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::string cause;
  };
  write_file(tmp / "target", "x");
  const Case cases[] = {
      {"link", [&](const fs::path& p) { fs::create_symlink(tmp / "target", p); },
       "it is a symbolic link, which quorvane does not follow"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "it is a FIFO, not a regular file"},
  };
  for (const auto& c : cases) {
    // The previous turn's lock file has to go first, or planting would fail because the name
    // exists.
    fs::remove(lock_file);
    c.plant(lock_file);
    auto refused = lock_store_file(store, std::chrono::seconds(1));
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error().message(), "failed to lock " + lock_file.string()) << c.what;
    EXPECT_EQ(refused.error().causes(), std::vector<std::string>{c.cause}) << c.what;
  }
  // The link's target is unchanged, so the refusal came before anything was written through it.
  EXPECT_EQ(read_file(tmp / "target"), "x");
}

TEST(StoreFiles, AWaitForALockAnotherProcessHoldsCanBeDrivenToldAboutAndStopped) {
  TempDir tmp;
  const fs::path store = tmp / "config/quorvane/config.json";
  const fs::path lock_file = tmp / "config/quorvane/config.json.lock";

  // Polled, the wait never blocks: nothing while the other process holds the lock, the lock
  // once it has gone; a holder whose turn never ends times the waiter out.
  {
    testing::LockHolder holder(lock_file);
    // Starting succeeds even while the lock is taken. Each poll then gives one of three results:
    // an error, nothing yet, or the lock.
    auto waiter = StoreLockWaiter::start(store, std::chrono::seconds(1));
    ASSERT_TRUE(waiter) << waiter.error().message();
    EXPECT_EQ(waiter->lock_file(), lock_file);
    auto polled = waiter->poll();
    ASSERT_TRUE(polled) << polled.error().message();
    EXPECT_FALSE(*polled);
    holder.release();
    // One poll after the release is enough; the waiter needs no restart.
    polled = waiter->poll();
    ASSERT_TRUE(polled && *polled);
  }
  {
    testing::LockHolder holder(lock_file);
    auto waiter = StoreLockWaiter::start(store, std::chrono::seconds(1));
    ASSERT_TRUE(waiter);
    std::optional<Error> gave_up;
    // The loop ends on an error or on the lock, so a waiter that wrongly got the lock fails the
    // next check instead of running into the deadline.
    ASSERT_TRUE(testing::eventually(
        [&] {
          auto polled = waiter->poll();
          if (!polled) gave_up = polled.error();
          return !polled || *polled;
        },
        "the waiter to give up on a stuck holder"));
    ASSERT_TRUE(gave_up);
    EXPECT_TRUE(waiter->timed_out());
    EXPECT_EQ(gave_up->message(), "failed to lock " + lock_file.string());
    EXPECT_EQ(gave_up->causes(), std::vector<std::string>{"timed out after 1 s waiting for another quorvane process"});
  }

  // A blocking wait says once, after a second, what it waits for; here the saying releases it.
  {
    testing::LockHolder holder(lock_file);
    std::vector<fs::path> told;
    std::chrono::steady_clock::duration told_after{};
    StoreLockOptions options;
    const auto start = std::chrono::steady_clock::now();
    // The holder lets go only inside this callback, so the lock can be had only if the notice was
    // given while still waiting.
    options.on_long_wait = [&](const fs::path& p) {
      told.push_back(p);
      told_after = std::chrono::steady_clock::now() - start;
      holder.release();
    };
    auto lock = lock_store_file(store, options);
    ASSERT_TRUE(lock) << lock.error().message();
    // A single entry: the notice came once and named the lock file, not the store.
    EXPECT_EQ(told, std::vector<fs::path>{lock_file});
    EXPECT_GE(told_after, kStoreLockNoticeAfter);
  }
  // A lock that is free says nothing.
  {
    bool told = false;
    StoreLockOptions options;
    options.on_long_wait = [&](const fs::path&) { told = true; };
    EXPECT_TRUE(lock_store_file(store, options));
    EXPECT_FALSE(told);
  }
  // A stop ends the wait.
  {
    testing::LockHolder holder(lock_file);
    std::stop_source stop;
    // Stopped before the wait begins, so the test does not depend on timing. The holder keeps the
    // lock throughout, which leaves the stop as the only way out, and the cause differs from that
    // of a timeout.
    stop.request_stop();
    StoreLockOptions options;
    options.stop = stop.get_token();
    auto lock = lock_store_file(store, options);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), "failed to lock " + lock_file.string());
    EXPECT_EQ(lock.error().causes(), std::vector<std::string>{"gave up waiting for another quorvane process"});
  }
}

TEST(StoreFiles, ALockFileTheUserMadeReadOnlyStillLocks) {
  TempDir tmp;
  const fs::path store = tmp / "config/quorvane/recent.json";
  const fs::path lock_file = tmp / "config/quorvane/recent.json.lock";
  // Creates the lock file; the lock itself is a temporary and is dropped at the end of this
  // statement.
  ASSERT_TRUE(lock_store_file(store));
  ASSERT_EQ(::chmod(lock_file.c_str(), 0400), 0);
  // Root could open the file for writing in spite of mode 0400, and the test would then show
  // nothing.
  testing::WithoutFileAccessOverride as_any_user;
  // Proves the premise first: opening for writing must really be refused here, so the lock taken
  // below has to manage without it.
  const int writable = ::open(lock_file.c_str(), O_WRONLY | O_CLOEXEC);
  if (writable >= 0) ::close(writable);
  ASSERT_LT(writable, 0) << "the lock file is still writable";
  {
    auto held = lock_store_file(store, std::chrono::seconds(1));
    ASSERT_TRUE(held) << held.error().message() << ": " << held.error().causes().at(0);
    // It still keeps others out.
    auto other = StoreLockWaiter::start(store);
    ASSERT_TRUE(other) << other.error().message();
    auto polled = other->poll();
    ASSERT_TRUE(polled);
    EXPECT_FALSE(*polled);
  }
  EXPECT_TRUE(lock_store_file(store, std::chrono::seconds(1)));
  // Locking leaves the user's chosen mode alone rather than restoring 0600.
  EXPECT_EQ(file_mode(lock_file), 0400u);
}

TEST(EscapeControls, ControlsBecomeVisibleEscapesAndTheRestStays) {
  struct Case {
    std::string in;
    bool keep_lf;
    std::string out;
  };
  // With keep_lf only the line feed stays, and a carriage return is still escaped. U+009B is a
  // control written as two UTF-8 bytes and is escaped, U+00A0 lies just past that range and stays,
  // and a lone 0x9b byte is invalid UTF-8 and becomes U+FFFD. One literal is split because its hex
  // escape would otherwise swallow the digit 2, and the last case gives its length so that the
  // zero byte is kept.
  const Case cases[] = {
      {"/home/me/项目 ok", false, "/home/me/项目 ok"},
      {"a\x1b]0;title\x07z", false, "a\\u001b]0;title\\u0007z"},
      {"tab\there\r\n", false, "tab\\u0009here\\u000d\\u000a"},
      {"one\ntwo\r", true, "one\ntwo\\u000d"},
      {"del\x7f", false, "del\\u007f"},
      {"csi\xc2\x9b"
       "2J nel\xc2\x85",
       false, "csi\\u009b2J nel\\u0085"},
      {"\xc2\xa0nbsp stays", false, "\xc2\xa0nbsp stays"},
      {"bad \x9b byte", false, "bad \xef\xbf\xbd byte"},
      {std::string("nul\0x", 5), false, "nul\\u0000x"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in, c.keep_lf), c.out) << c.in;
}

}  // namespace state_dir_test
}  // namespace qv
