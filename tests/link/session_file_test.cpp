/*
 * Checks what a pairing leaves on disk: the session file, the .gitignore entry and the QR images.
 * The session cases rest on one value, fixture_stored, and its exact text, kFixtureFile: saving
 * must give that text, and altered copies made by with() must load as nothing or fail with a given
 * chain of causes. The image cases set file times by hand against a fixed clock passed in as an
 * argument.
 */
#include "link/session_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "link/qr.hpp"
#include "link/test_util.hpp"

namespace qv::link {
namespace session_file_test {

namespace fs = std::filesystem;
using testing::Fixture;
using testing::TempDir;
using testing::unhex_array;

// Must agree field by field with kFixtureFile, since the tests compare both ways: this value saved
// gives the text, and the text loaded gives this value.
StoredPairingSession fixture_stored() {
  StoredPairingSession s;
  s.created_at_unix = 1700000000;
  s.relay = "wss://relay.example/ws";
  s.room = std::string(Fixture::room);
  s.kind = "shell";
  s.cli_private_key = Fixture::cli_private();
  s.cli_public_key = unhex_array<32>(Fixture::cli_public_hex);
  s.token = Fixture::token();
  return s;
}

// Keys and token are URL-safe base64 without padding: 32 bytes take 43 characters and 16 bytes
// take 22. The layout counts down to the final newline, because the save test compares whole
// files.
constexpr std::string_view kFixtureFile = R"({
  "version": 1,
  "created_at_unix": 1700000000,
  "relay": "wss://relay.example/ws",
  "room": "room-ABCDEFGH_12",
  "kind": "shell",
  "cli_private_key": "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA",
  "cli_public_key": "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw",
  "token": "oKGio6SlpqeoqaqrrK2urw"
}
)";

// A file that cannot be opened yields an empty string and no failure, so two equal reads prove
// little unless one is known to have content.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so its bytes are written out before a
// caller sets the file's times.
void write_all(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(PairingSessionFile, SavesTheFixedLayoutOwnerOnlyAndLoadsItBack) {
  TempDir dir;
  fs::path path = pairing_session_path(dir.path(), "shell");
  EXPECT_EQ(path, dir.path() / ".quorvane" / "session_shell.json");
  ASSERT_TRUE(save_pairing_session(path, fixture_stored()).ok());
  EXPECT_EQ(read_all(path), kFixtureFile);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  auto loaded = load_pairing_session(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, fixture_stored());
}

// Replaces everything from the key to the end of its line and keeps a trailing comma: version 1
// becomes version 2 with its comma, whereas token stands last and gets none. The value goes in as
// given, so a caller can supply null or even a second field, as the duplicate-field case does. The
// key must occur in kFixtureFile.
std::string with(std::string_view key, std::string_view value) {
  std::string text(kFixtureFile);
  std::string needle = "\"" + std::string(key) + "\": ";
  size_t at = text.find(needle);
  size_t end = text.find('\n', at);
  bool last = text[end - 1] != ',';
  text.replace(at, end - at, needle + std::string(value) + (last ? "" : ","));
  return text;
}

TEST(PairingSessionFile, LoadChecksFieldsInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> chain;  // empty: loads as nothing
  };
  const std::string parse = "failed to parse pairing session ";
  std::string no_version = std::string(kFixtureFile);
  // The 16 characters are two spaces, 13 for the field with its comma, and the newline.
  no_version.erase(no_version.find("  \"version\": 1,\n"), 16);
  // A null version or creation time, or no version at all, makes the file load as nothing; a null
  // elsewhere is an error naming the field. The token rows reach two different checks: 23
  // characters decode to 17 bytes and fail on length, whereas 21 cannot be valid base64, since the
  // one left over holds just 6 bits.
  Case cases[] = {
      {"version 2", with("version", "2"), {parse, "unsupported pairing session version 2"}},
      {"no version", no_version, {}},
      {"null version", with("version", "null"), {}},
      {"null created_at_unix", with("created_at_unix", "null"), {}},
      {"null relay", with("relay", "null"), {parse, "missing relay"}},
      {"null room", with("room", "null"), {parse, "missing room"}},
      {"null kind", with("kind", "null"), {parse, "missing kind"}},
      {"bad kind",
       with("kind", "\"Shell\""),
       {parse, "invalid session kind `Shell`", "session kind must start with a lowercase letter or digit"}},
      {"null private key", with("cli_private_key", "null"), {parse, "missing cli_private_key"}},
      {"padded private key",
       with("cli_private_key", "\"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\""),
       {parse, "invalid cli_private_key base64"}},
      {"short public key",
       with("cli_public_key", "\"oKGio6SlpqeoqaqrrK2urw\""),
       {parse, "cli_public_key must be 32 bytes, got 16"}},
      {"null token", with("token", "null"), {parse, "missing token"}},
      {"17-byte token", with("token", "\"oKGio6SlpqeoqaqrrK2ur7A\""), {parse, "token must be 16 bytes, got 17"}},
      {"21-character token", with("token", "\"oKGio6SlpqeoqaqrrK2ur\""), {parse, "invalid token base64"}},
      {"broken JSON", "{\"version\": 1,", {parse, "invalid pairing session JSON"}},
      {"duplicate field",
       with("relay", "\"a\", \"relay\": \"b\""),
       {parse, "invalid pairing session JSON", "duplicate field `relay`"}},
      {"wrong type", with("version", "\"1\""), {parse, "invalid pairing session JSON"}},
      {"short array", "[1, 2, \"r\"]", {parse, "invalid pairing session JSON"}},
  };
  TempDir dir;
  fs::path path = dir.path() / "session_shell.json";
  for (const auto& c : cases) {
    write_all(path, c.text);
    auto r = load_pairing_session(path);
    if (c.chain.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_FALSE(r->has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), parse + path.string()) << c.name;
    // chain[0] is the outer message, checked above with the path added, so cause i - 1 is matched
    // with chain[i]. Further causes are tolerated.
    for (size_t i = 1; i < c.chain.size(); ++i) {
      ASSERT_GE(r.error().causes().size(), i) << c.name;
      EXPECT_EQ(r.error().causes()[i - 1], c.chain[i]) << c.name;
    }
  }
}

TEST(PairingSessionFile, AcceptsAnyKeyOrderUnknownKeysAndTheArrayForm) {
  TempDir dir;
  fs::path path = dir.path() / "s.json";
  write_all(
      path,
      R"({"token":"oKGio6SlpqeoqaqrrK2urw","extra":[1],"cli_public_key":"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw",
"cli_private_key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA","kind":"shell","room":"room-ABCDEFGH_12",
"relay":"wss://relay.example/ws","created_at_unix":1700000000,"version":1})");
  auto r = load_pairing_session(path);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(**r, fixture_stored());

  // The array form goes by position, in the order in which the object is saved.
  write_all(path, R"([1, 1700000000, "wss://relay.example/ws", "room-ABCDEFGH_12", "shell",
"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA", "B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw", "oKGio6SlpqeoqaqrrK2urw"])");
  r = load_pairing_session(path);
  ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "" : r.error().causes().back());
  EXPECT_EQ(**r, fixture_stored());

  // Absence is a normal state and loads as nothing, while a path that exists but cannot be read as
  // a file is an error.
  auto missing = load_pairing_session(dir.path() / "none.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto unreadable = load_pairing_session(dir.path());  // a directory
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "failed to read pairing session " + dir.path().string());
}

TEST(Gitignore, AddsTheEntryOnlyWhenNoLineIsExactlyIt) {
  // Lines are compared without surrounding blanks or carriage return, and a match leaves the file
  // as it was. Near matches such as .quorvane do not count. If the last line lacks a newline, as
  // in "target/", one is added first so that the entry does not join it.
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", ".quorvane/\n"},
      {"target/", "target/\n.quorvane/\n"},
      {"a\n.quorvane/   ", "a\n.quorvane/   "},
      {"  .quorvane/\r\nb\n", "  .quorvane/\r\nb\n"},
      {".quorvane\n", ".quorvane\n.quorvane/\n"},
      {"/.quorvane/\n", "/.quorvane/\n.quorvane/\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.before.empty()) write_all(dir.path() / ".gitignore", c.before);
    ASSERT_TRUE(ensure_gitignore_entry(dir.path()).ok());
    EXPECT_EQ(read_all(dir.path() / ".gitignore"), c.after) << c.before;
    ASSERT_TRUE(ensure_gitignore_entry(dir.path()).ok());
    EXPECT_EQ(read_all(dir.path() / ".gitignore"), c.after) << "second call: " << c.before;
  }
  TempDir dir;
  auto r = ensure_gitignore_entry(dir.path() / "missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to update " + (dir.path() / "missing" / ".gitignore").string());
}

// Sets access and modification time alike. A failed ASSERT returns from this helper, not from the
// calling test.
void set_mtime(const fs::path& p, int64_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(PairingQrImages, PruneRemovesOnlyDayOldPngs) {
  TempDir dir;
  const uint64_t now = 2'000'000'000;
  fs::path pairing = dir.path() / ".quorvane" / "pairing";
  // The cutoff is inclusive: an age of 86400 seconds is pruned and 86399 kept. The suffix is
  // case-sensitive, and a name that is nothing but .png stays.
  struct File {
    const char* name;
    uint64_t age;
    bool kept;
  } files[] = {
      {"shell-old.png", 86400, false}, {"shell-young.png", 86399, true}, {"latest-shell.png", 90000, false},
      {"CAPS.PNG", 999999, true},      {"notes.txt", 999999, true},      {".png", 999999, true},
      {"future.png", 0, true},
  };
  for (const auto& f : files) {
    write_all(pairing / f.name, "x");
    set_mtime(pairing / f.name, static_cast<int64_t>(now - f.age));
  }
  // The age would be -500 here and wrap to a huge number in unsigned arithmetic, so a time in the
  // future has to count as young.
  set_mtime(pairing / "future.png", static_cast<int64_t>(now + 500));
  // Only regular files listed in the directory itself: an old link named *.png stays, and so
  // does the old file it points to; a directory named *.png stays.
  write_all(dir.path() / "outside.png", "x");
  set_mtime(dir.path() / "outside.png", static_cast<int64_t>(now - 999999));
  fs::create_symlink(dir.path() / "outside.png", pairing / "linked.png");
  fs::create_directory(pairing / "folder.png");
  set_mtime(pairing / "folder.png", static_cast<int64_t>(now - 999999));
  ASSERT_TRUE(prune_expired_qr_pngs(dir.path(), now).ok());
  for (const auto& f : files) EXPECT_EQ(fs::exists(pairing / f.name), f.kept) << f.name;
  EXPECT_TRUE(fs::is_symlink(pairing / "linked.png"));
  EXPECT_TRUE(fs::exists(dir.path() / "outside.png"));
  EXPECT_TRUE(fs::is_directory(pairing / "folder.png"));

  TempDir empty;
  EXPECT_TRUE(prune_expired_qr_pngs(empty.path(), now).ok());
}

TEST(PairingQrImages, OlderImagesOfAKindAreThoseOfItsOtherRooms) {
  // Rooms are drawn 16 characters long.
  const std::string room = "room-ABCDEFGH_12";
  // Kinds and rooms may both contain hyphens, so a name cannot simply be split at one. What
  // follows "shell-" must be 16 characters long: otherroom-123456 is, while tool-otherroom-123456
  // has 21. The last row has 16 as well but is ruled out by its slash.
  struct Case {
    const char* name;
    bool older;
  } cases[] = {
      {"shell-otherroom-123456.png", true},        // another room of the kind
      {"shell-room-ABCDEFGH_12.png", false},       // this pairing's own
      {"shell-tool-otherroom-123456.png", false},  // kind "shell-tool"
      {"shell-short.png", false},                  // no room we could have drawn
      {"shell-otherroom-123456.PNG", false},       // not an image we write
      {"latest-shell.png", false},
      {"codex-otherroom-123456.png", false},
      {"shell-other/room-12345.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_older_qr_png_of(c.name, "shell", room), c.older) << c.name;
}

TEST(PairingQrImages, WriteCreatesPrivateDirectoryRoomImageAndLatestCopy) {
  TempDir dir;
  PairingSession s = to_pairing_session(fixture_stored());
  const uint64_t now = 2'000'000'000;
  fs::path pairing = dir.path() / ".quorvane" / "pairing";
  auto png = write_pairing_qr_png(dir.path(), s, now);
  ASSERT_TRUE(png.ok()) << png.error().message();
  EXPECT_EQ(*png, pairing / "shell-room-ABCDEFGH_12.png");
  fs::path latest = latest_qr_png_path(dir.path(), "shell");
  EXPECT_EQ(latest, pairing / "latest-shell.png");
  EXPECT_EQ(read_all(*png), read_all(latest));
  // Backs up the comparison above, which would also hold if both reads came back empty.
  EXPECT_GT(fs::file_size(latest), 0u);
  EXPECT_EQ(mode_of(pairing), 0700u);
  EXPECT_EQ(mode_of(*png), 0600u);
  EXPECT_EQ(mode_of(latest), 0600u);

  // A second pairing of the same kind a day later: the first image is pruned, latest follows.
  set_mtime(*png, static_cast<int64_t>(now - 86400));
  set_mtime(latest, static_cast<int64_t>(now - 86400));
  s.room = "otherroom-123456";
  auto second = write_pairing_qr_png(dir.path(), s, now);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(fs::exists(pairing / "shell-room-ABCDEFGH_12.png"));
  EXPECT_EQ(read_all(*second), read_all(latest));

  // A pairing of another kind whose name starts like this one's leaves this kind's image alone,
  // and this kind's next pairing removes it at once, young as it is.
  // (Each image dated "now" on the test's clock first, so none is a day old.)
  auto date_now = [&] {
    for (const auto& e : fs::directory_iterator(pairing)) set_mtime(e.path(), static_cast<int64_t>(now));
  };
  PairingSession tool = s;
  // The name shell-tool-toolroom-1234567.png also begins with "shell-", but 21 characters follow,
  // so the next shell pairing must leave it in place.
  tool.kind = "shell-tool";
  tool.room = "toolroom-1234567";
  date_now();
  ASSERT_TRUE(write_pairing_qr_png(dir.path(), tool, now).ok());
  EXPECT_TRUE(fs::exists(*second));
  date_now();
  // The second image is dated now and has not expired; it goes because it belongs to the same kind
  // and another 16-character room.
  s.room = "thirdroom-123456";
  auto third = write_pairing_qr_png(dir.path(), s, now);
  ASSERT_TRUE(third.ok());
  EXPECT_FALSE(fs::exists(*second));
  EXPECT_TRUE(fs::exists(pairing / "shell-tool-toolroom-1234567.png"));
  EXPECT_TRUE(fs::exists(pairing / "latest-shell-tool.png"));

  // A room that would leave the directory is refused.
  s.room = "../../escape";
  EXPECT_FALSE(write_pairing_qr_png(dir.path(), s, now).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "escape.png"));
}

}  // namespace session_file_test
}  // namespace qv::link
