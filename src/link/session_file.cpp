/*
 * Turns a PairingSession into the JSON session file under .quorvane and back, and writes and
 * clears out the QR images that carry the same token. Saving goes through to_stored,
 * encode_pairing_session and an atomic write; loading reads the text, collects the raw fields,
 * checks their types, then decodes them in parse_pairing_session. Writing an image prunes expired
 * ones, opens the pairing directory, removes older images of the kind, then writes the room's file
 * and the latest copy. Both removal passes share one directory walk and differ in the predicate
 * they hand it. No writer here calls refuse_tracked_pairing_files; it has to run before them to
 * have any effect.
 */
#include "link/session_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/fd_io.hpp"
#include "base/launch_target.hpp"
#include "base/state_dir.hpp"
#include "base/store_io.hpp"
#include "link/base64.hpp"
#include "link/qr.hpp"
#include "platform/piped_process.hpp"

namespace qv::link {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Used only to test whether a key is known in the duplicate check, so order does not matter here.
// A new field must be added to this list and to kFileOrder, or its repetition would go unnoticed.
constexpr std::array<std::string_view, 8> kFields = {
    "version", "relay", "room", "kind", "token", "created_at_unix", "cli_private_key", "cli_public_key"};
// Field order of the file (and of the array form).
constexpr std::array<std::string_view, 8> kFileOrder = {"version", "created_at_unix", "relay",          "room",
                                                        "kind",    "cli_private_key", "cli_public_key", "token"};

std::string os_error(int err) { return qv::describe_os_error(err); }

// A session file is a few hundred bytes; anything this large is not one.
constexpr uint64_t kMaxSessionFileBytes = 1u << 20;

// Raw values of the eight fields; a missing field and null both read as nullptr.
struct RawFields {
  // These point into the parsed document, so that document must outlive the RawFields.
  std::array<const json*, 8> v{};  // in kFileOrder
  const json* get(std::string_view name) const {
    for (size_t i = 0; i < kFileOrder.size(); ++i) {
      if (kFileOrder[i] == name) return v[i] && !v[i]->is_null() ? v[i] : nullptr;
    }
    return nullptr;
  }
};

// An object is looked up by name and unknown keys are ignored; an array is taken by position. Both
// end up in kFileOrder slots, so the later steps need not know which form was read.
Result<RawFields> collect_fields(const json& doc) {
  RawFields raw;
  if (doc.is_object()) {
    for (size_t i = 0; i < kFileOrder.size(); ++i) {
      auto it = doc.find(std::string(kFileOrder[i]));
      if (it != doc.end()) raw.v[i] = &*it;
    }
    return raw;
  }
  if (doc.is_array()) {
    // The exact length is what makes the indexing below valid for every slot.
    if (doc.size() != kFileOrder.size()) {
      return fail("invalid length " + std::to_string(doc.size()) +
                  ", expected struct StoredPairingSessionFile with 8 elements");
    }
    for (size_t i = 0; i < kFileOrder.size(); ++i) raw.v[i] = &doc[i];
    return raw;
  }
  return fail(std::string("invalid type: expected struct StoredPairingSessionFile"));
}

// Three outcomes: an error for a wrong type or range, an empty optional for a missing or null
// field, else the number. Whether a missing field is acceptable is decided later, in
// parse_pairing_session.
Result<std::optional<uint64_t>> read_uint(const RawFields& raw, std::string_view name, uint64_t max) {
  const json* j = raw.get(name);
  if (!j) return std::optional<uint64_t>{};
  // The type test comes first because get would convert other numbers: -1 and 1.0 are refused
  // here, not turned into some unsigned value.
  if (!j->is_number_unsigned() || j->get<uint64_t>() > max) {
    return fail("invalid type or value for `" + std::string(name) + "`: expected an integer from 0 to " +
                std::to_string(max));
  }
  return std::optional<uint64_t>(j->get<uint64_t>());
}

Result<std::optional<std::string>> read_text(const RawFields& raw, std::string_view name) {
  const json* j = raw.get(name);
  if (!j) return std::optional<std::string>{};
  if (!j->is_string()) return fail("invalid type for `" + std::string(name) + "`: expected a string");
  return std::optional<std::string>(j->get<std::string>());
}

// Owned copies of the fields after the type check, independent of the JSON document. Keys and
// token are still base64 text at this stage.
struct TextFields {
  std::optional<uint64_t> version, created;
  std::optional<std::string> relay, room, kind, private_key, public_key, token;
};

// Checks the types of all eight fields before any of them is judged missing or unsupported. A
// number in `room` is therefore an error even when `version` is absent.
Result<TextFields> read_typed(const RawFields& raw) {
  TextFields t;
  // The limit is the range of the uint8_t it is stored in: 300 fails here as a bad value, while 2
  // passes and is refused later as an unsupported version.
  auto version = read_uint(raw, "version", 255);
  if (!version) return fail(version.error());
  t.version = *version;
  auto created = read_uint(raw, "created_at_unix", UINT64_MAX);
  if (!created) return fail(created.error());
  t.created = *created;
  // The order of this table decides which field is named when several have the wrong type.
  std::pair<std::string_view, std::optional<std::string>*> texts[] = {{"relay", &t.relay},
                                                                      {"room", &t.room},
                                                                      {"kind", &t.kind},
                                                                      {"cli_private_key", &t.private_key},
                                                                      {"cli_public_key", &t.public_key},
                                                                      {"token", &t.token}};
  for (auto& [name, slot] : texts) {
    auto v = read_text(raw, name);
    if (!v) return fail(v.error());
    *slot = std::move(*v);
  }
  return t;
}

// Case matters, so "a.PNG" does not match, and neither does a file called just ".png", which has
// no extension by the rules of std::filesystem.
bool has_png_extension(const fs::path& name) { return name.extension() == ".png"; }

// Room ids end up in a file name; only the URL-safe alphabet the system draws them from is let
// through, so a doctored session file cannot point the image elsewhere.
bool room_is_file_safe(std::string_view room) {
  if (room.empty()) return false;
  for (char c : room) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// git answers from its index in milliseconds; one that takes this long is stuck (a lock, a slow
// network file system), and the pairing does not wait on it.
constexpr std::chrono::milliseconds kTrackedCheckLimit{5000};
// A `.quorvane` holds a handful of files; only this much of a listing is looked at.
constexpr size_t kTrackedListingCap = 1u << 20;

// The project's repository, not one named by the caller's environment; no prompt, plain
// messages.
std::vector<std::string> tracked_check_environment() {
  static constexpr std::string_view kDropped[] = {"GIT_DIR",        "GIT_WORK_TREE",        "GIT_INDEX_FILE",
                                                  "GIT_COMMON_DIR", "GIT_OBJECT_DIRECTORY", "GIT_TERMINAL_PROMPT",
                                                  "LC_ALL"};
  std::vector<std::string> env;
  for (auto& entry : platform::current_environment()) {
    // An entry without '=' counts as a name as a whole, since substr then takes everything.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (std::find(std::begin(kDropped), std::end(kDropped), name) == std::end(kDropped)) env.push_back(entry);
  }
  // Both names are in kDropped, so the values set here are the only ones git sees.
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  env.emplace_back("LC_ALL=C");
  return env;
}

// Paths under `.quorvane` (relative to the project) that git tracks; empty when that cannot be
// known.
std::set<std::string> tracked_state_files(const fs::path& project) {
  platform::PipedRunOptions options;
  options.stdout_cap = kTrackedListingCap;
  options.stderr_cap = 4096;
  options.time_limit = kTrackedCheckLimit;
  // A hook of the repository's own configuration has no business running here.
  auto run = platform::run_piped(
      platform::SpawnRequest{"git",
                             {"-c", "core.fsmonitor=false", "ls-files", "-z", "--cached", "--", ".quorvane"},
                             project.string(),
                             tracked_check_environment()},
      options);
  std::set<std::string> tracked;
  if (!run || run->end != platform::PipedRun::End::Exited || !run->status.success() || !run->out) return tracked;
  std::string_view listing = run->out->bytes;
  // With -z each path ends in a NUL and is not quoted, so names with spaces or line feeds come
  // through unchanged: "a\0b\0" gives a and b.
  while (!listing.empty()) {
    const size_t end = listing.find('\0');
    if (end == std::string_view::npos) break;  // cut short by the cap
    tracked.emplace(listing.substr(0, end));
    listing.remove_prefix(end + 1);
  }
  return tracked;
}

// One word for a POSIX shell: as it is when every character is plain, else in single quotes
// (a quote inside as '\''), so a command built from paths works when pasted.
std::string shell_word(std::string_view word) {
  // An empty word is not plain: left bare it would vanish from the command, so it becomes ''.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  // The quoted string is closed, an escaped quote added and the string reopened: it's becomes
  // 'it'\''s'.
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

Result<void> refuse_tracked_pairing_files(const fs::path& project, const PairingSession& session) {
  const std::set<std::string> tracked = tracked_state_files(project);
  if (tracked.empty()) return {};
  // The same paths relative to the project, as git lists them.
  const fs::path secrets[] = {pairing_session_path({}, session.kind), pairing_qr_png_path({}, session),
                              latest_qr_png_path({}, session.kind)};
  // Built from an empty project, these paths start with ".quorvane/" and no leading slash, the
  // form ls-files prints when run in the project. The lookup is an exact string match, so any
  // other spelling would miss.
  for (const auto& inside : secrets) {
    if (tracked.count(inside.string()) == 0) continue;
    return fail(
        fmt::format("refusing to write pairing secrets to {}: git tracks it; untrack it with `git -C {} rm "
                    "--cached -- {}`",
                    (project / inside).string(), shell_word(project.string()), shell_word(inside.string())));
  }
  return {};
}

// The version is not copied from the session; it keeps the struct's default of 1, the one version
// parse_pairing_session accepts.
StoredPairingSession to_stored(const PairingSession& session, uint64_t created_at_unix) {
  StoredPairingSession s;
  s.created_at_unix = created_at_unix;
  s.relay = session.relay;
  s.room = session.room;
  s.kind = session.kind;
  s.cli_private_key = session.cli_private_key;
  s.cli_public_key = session.cli_public_key;
  // Bounded by both sizes, so neither side is overrun: a 12-byte token is followed by four zero
  // bytes, and of a 20-byte one the first 16 are kept.
  std::copy_n(session.token.begin(), std::min<size_t>(session.token.size(), s.token.size()), s.token.begin());
  return s;
}

// The reverse of to_stored, except that version and creation time have no place in a
// PairingSession and are dropped.
PairingSession to_pairing_session(const StoredPairingSession& stored) {
  PairingSession s;
  s.relay = stored.relay;
  s.room = stored.room;
  s.kind = stored.kind;
  s.token.assign(stored.token.begin(), stored.token.end());
  s.cli_private_key = stored.cli_private_key;
  s.cli_public_key = stored.cli_public_key;
  return s;
}

fs::path pairing_session_path(const fs::path& project, std::string_view kind) {
  return project / ".quorvane" / ("session_" + std::string(kind) + ".json");
}

// Kind and room go into the name as they are; write_pairing_qr_png checks both before it uses the
// result.
fs::path pairing_qr_png_path(const fs::path& project, const PairingSession& session) {
  return project / ".quorvane" / "pairing" / (session.kind + "-" + session.room + ".png");
}

fs::path latest_qr_png_path(const fs::path& project, std::string_view kind) {
  return project / ".quorvane" / "pairing" / ("latest-" + std::string(kind) + ".png");
}

// ordered_json keeps the order of insertion, so the assignments must stay in kFileOrder; plain
// json would sort the keys.
std::string encode_pairing_session(const StoredPairingSession& s) {
  nlohmann::ordered_json j;
  j["version"] = s.version;
  j["created_at_unix"] = s.created_at_unix;
  j["relay"] = s.relay;
  j["room"] = s.room;
  j["kind"] = s.kind;
  j["cli_private_key"] = base64url_encode(s.cli_private_key);
  j["cli_public_key"] = base64url_encode(s.cli_public_key);
  j["token"] = base64url_encode(s.token);
  // Invalid UTF-8 in a text field is written replaced rather than aborting the save.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<void> save_pairing_session(const fs::path& path, const StoredPairingSession& session) {
  std::string bytes = encode_pairing_session(session);
  auto written = qv::write_private_file_atomic(path, bytes);
  if (!written) return fail(Error(written.error()).context("failed to write pairing session " + path.string()));
  return {};
}

// `name` serves only the error messages, so that both keys can share this function.
Result<Key32> decode_key_base64(std::string_view name, std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes) return fail(Error(bytes.error()).context("invalid " + std::string(name) + " base64"));
  // Must precede the copy, which writes as many bytes as were decoded into a fixed array of 32.
  if (bytes->size() != 32) {
    return fail(std::string(name) + " must be 32 bytes, got " + std::to_string(bytes->size()));
  }
  Key32 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<std::array<uint8_t, 16>> decode_token_base64(std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes) return fail(Error(bytes.error()).context("invalid token base64"));
  // As with the keys, the exact length keeps the copy within the array.
  if (bytes->size() != 16) return fail("token must be 16 bytes, got " + std::to_string(bytes->size()));
  std::array<uint8_t, 16> token{};
  std::copy(bytes->begin(), bytes->end(), token.begin());
  return token;
}

Result<std::optional<StoredPairingSession>> load_pairing_session(const fs::path& path) {
  using Loaded = std::optional<StoredPairingSession>;
  // A session file is a few hundred bytes; anything huge is not one.
  auto read = qv::read_store_file_uncontexted(path, kMaxSessionFileBytes);
  if (!read) return fail(std::move(read).error().context("failed to read pairing session " + path.string()));
  // No file is not an error: the caller gets an empty optional, the same as for a file without a
  // version.
  if (!*read) return Loaded{};
  return parse_pairing_session(**read, path);
}

Result<std::optional<StoredPairingSession>> parse_pairing_session(std::string_view text, const fs::path& path) {
  using Loaded = std::optional<StoredPairingSession>;
  // Errors about the JSON or the field types get an extra "invalid pairing session JSON" context;
  // errors about the values get only this one.
  const std::string where = "failed to parse pairing session " + path.string();
  auto json_error = [&](std::string message) {
    return fail(Error(std::move(message)).context("invalid pairing session JSON").context(where));
  };

  // The parser keeps the last of duplicate keys; a repeated field of the file is an error.
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  json::parser_callback_t on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    // Top-level keys arrive at depth 1, so equal names inside nested values are not counted. Only
    // the first repeated field is remembered.
    if (event == json::parse_event_t::key && depth == 1 && !duplicate) {
      const auto& name = parsed.get_ref<const std::string&>();
      bool known = std::find(kFields.begin(), kFields.end(), name) != kFields.end();
      if (known && !seen.insert(name).second) duplicate = name;
    }
    // Returning true keeps the value; the callback only watches and never filters.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text, on_event);
  } catch (const json::exception& e) {
    return json_error(e.what());
  }
  if (duplicate && doc.is_object()) return json_error("duplicate field `" + *duplicate + "`");

  auto raw = collect_fields(doc);
  if (!raw) return json_error(raw.error().message());
  // From here on the values are copies, and the rest of the function no longer looks at the
  // document.
  auto typed = read_typed(*raw);
  if (!typed) return json_error(typed.error().message());
  TextFields& t = *typed;

  auto bad = [&](Error e) { return fail(std::move(e).context(where)); };
  // The order of these checks is part of the result. No version gives nothing at all, a version
  // other than 1 is an error even without a creation time, and version 1 without a creation time
  // gives nothing again. Only after that is a missing field an error.
  if (!t.version) return Loaded{};
  if (*t.version != 1) return bad(Error("unsupported pairing session version " + std::to_string(*t.version)));
  if (!t.created) return Loaded{};
  if (!t.relay) return bad(Error("missing relay"));
  if (!t.room) return bad(Error("missing room"));
  if (!t.kind) return bad(Error("missing kind"));
  // The kind becomes part of file names, so it is validated on loading as well as before an image
  // is written.
  if (auto k = qv::validate_session_kind(*t.kind); !k) {
    return bad(Error(k.error()).context("invalid session kind `" + *t.kind + "`"));
  }
  if (!t.private_key) return bad(Error("missing cli_private_key"));
  auto priv = decode_key_base64("cli_private_key", *t.private_key);
  if (!priv) return bad(priv.error());
  if (!t.public_key) return bad(Error("missing cli_public_key"));
  auto pub = decode_key_base64("cli_public_key", *t.public_key);
  if (!pub) return bad(pub.error());
  if (!t.token) return bad(Error("missing token"));
  auto token = decode_token_base64(*t.token);
  if (!token) return bad(token.error());

  StoredPairingSession s;
  s.version = 1;
  s.created_at_unix = *t.created;
  s.relay = std::move(*t.relay);
  s.room = std::move(*t.room);
  s.kind = std::move(*t.kind);
  s.cli_private_key = *priv;
  s.cli_public_key = *pub;
  s.token = *token;
  return Loaded(std::move(s));
}

Result<void> ensure_gitignore_entry(const fs::path& directory) {
  const fs::path path = directory / ".gitignore";
  // Like git, a .gitignore that is a link is not followed: a cloned project could point it at
  // any file of the user's. Nor is a FIFO read (it would block).
  std::string text;
  {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO; the fstat below then rejects
    // whatever is not a regular file. When there is no file, the text stays empty and the entry is
    // added further down.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      char chunk[8192];
      for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
      }
    }
    if (fd >= 0) ::close(fd);
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto first = line.find_first_not_of(" \t\r\n\v\f");
    // A blank line has to be skipped here, because substr would throw when given npos.
    if (first == std::string::npos) continue;
    auto last = line.find_last_not_of(" \t\r\n\v\f");
    // Only the exact entry counts once outer whitespace is trimmed: "  .quorvane/ " matches, while
    // ".quorvane", "/.quorvane/" and "# .quorvane/" do not and lead to an added line.
    if (std::string_view(line).substr(first, last - first + 1) == ".quorvane/") return {};
  }
  // O_APPEND puts the entry after whatever the file holds at the time of the write, and O_CREAT
  // makes the file when there is none.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error(os_error(errno)).context("failed to update " + path.string()));
  struct stat st {};
  // Checked again because this is a second open of the path, which may by now name something else
  // than what was read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(Error("not a regular file").context("failed to update " + path.string()));
  }
  // A last line without a line feed is ended first: "build" becomes "build", then ".quorvane/",
  // instead of "build.quorvane/".
  std::string add = (!text.empty() && text.back() != '\n') ? "\n.quorvane/\n" : ".quorvane/\n";
  if (!qv::write_all(fd, add)) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(os_error(err));
  }
  // Some file systems report a failed write only on close, so its result counts too.
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

// Opens only what already exists. A missing `.quorvane` or `pairing` means there is nothing to
// prune, and neither is created here.
Result<void> prune_expired_qr_pngs(const fs::path& project, uint64_t now_unix) {
  const fs::path shown = project / ".quorvane" / "pairing";
  auto listing_failed = [&](Error e) {
    return fail(std::move(e).context("failed to read pairing QR directory " + shown.string()));
  };
  auto state = qv::StateDir::open_existing(project / ".quorvane");
  if (!state) return listing_failed(std::move(state).error());
  if (!*state) return {};
  auto pairing = (*state)->existing_child("pairing");
  if (!pairing) return listing_failed(std::move(pairing).error());
  if (!*pairing) return {};
  return prune_expired_qr_pngs_in(**pairing, now_unix);
}

namespace {

// Removes the regular files of `dir` whose name and status `doomed` picks; `what` names them in
// the error of a removal that fails.
template <class Doomed>
Result<void> remove_qr_pngs_in(const qv::StateDir& dir, std::string_view what, Doomed doomed) {
  const std::string shown = dir.path().string();
  // closedir closes the descriptor it was given, so the stream gets a duplicate and the one owned
  // by `dir` stays open.
  int listing_fd = ::dup(dir.fd());
  DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (!listing) {
    int err = errno;
    // fdopendir takes the descriptor over only on success; after a failure it still has to be
    // closed here.
    if (listing_fd >= 0) ::close(listing_fd);
    return fail(Error(os_error(err)).context("failed to read pairing QR directory " + shown));
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};
  // The duplicate shares the descriptor's position; start from the top whatever came before.
  ::rewinddir(listing);
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, and it
    // must be cleared before each call because the calls in the loop body may have set it.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) {
      if (errno != 0) return fail(Error(os_error(errno)).context("failed to read entry in " + shown));
      break;
    }
    const std::string name = entry->d_name;
    if (!has_png_extension(fs::path(name))) continue;
    struct stat st {};
    // Looked up relative to the open directory, like the unlinkat below, so both act on the
    // directory that was listed even if its path has since been renamed.
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(Error(os_error(errno)).context("failed to read entry in " + shown));
    }
    // Only images we could have written: a link or anything else named *.png stays.
    if (!S_ISREG(st.st_mode)) continue;
    if (!doomed(name, st)) continue;
    if (::unlinkat(dir.fd(), name.c_str(), 0) != 0) {
      return fail(Error(os_error(errno)).context(fmt::format("failed to remove {} {}", what, (dir / name).string())));
    }
  }
  return {};
}

}  // namespace

// Goes by age alone, so latest-{kind}.png files expire here like the images of single rooms.
Result<void> prune_expired_qr_pngs_in(const qv::StateDir& dir, uint64_t now_unix) {
  return remove_qr_pngs_in(dir, "expired pairing QR PNG", [now_unix](const std::string&, const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return false;
    uint64_t written = static_cast<uint64_t>(st.st_mtim.tv_sec);
    // A file stamped later than now gets age 0 and stays; plain unsigned subtraction would wrap to
    // a huge age and remove it.
    uint64_t age = now_unix > written ? now_unix - written : 0;
    return age >= kPairingLifetimeSecs;
  });
}

bool is_older_qr_png_of(std::string_view name, std::string_view kind, std::string_view room) {
  constexpr std::string_view kPng = ".png";
  // The length test keeps the subtraction below from wrapping when prefix and suffix overlap, and
  // leaves room for the dash: for kind "k", "k.png" is too short.
  if (!name.starts_with(kind) || !name.ends_with(kPng) || name.size() < kind.size() + 1 + kPng.size()) return false;
  // For kind "k" and room "xyz", "k-abc.png" leaves "-abc" and then "abc": same length, another
  // room, so true. "k-x-abc.png" leaves "x-abc", which is too long, so false.
  std::string_view rest = name.substr(kind.size(), name.size() - kind.size() - kPng.size());
  if (!rest.starts_with('-')) return false;
  rest.remove_prefix(1);
  // Rooms are all drawn the same length: a longer rest is another kind's image ("{kind}-x-{room}").
  return rest.size() == room.size() && rest != room && room_is_file_safe(rest);
}

// The current room's own image is kept, and latest-{kind}.png is overwritten by the writer instead
// of being removed here.
Result<void> remove_older_qr_pngs_in(const qv::StateDir& dir, const PairingSession& session) {
  return remove_qr_pngs_in(dir, "old pairing QR PNG", [&](const std::string& name, const struct stat&) {
    return is_older_qr_png_of(name, session.kind, session.room);
  });
}

Result<fs::path> write_pairing_qr_png(const fs::path& project, const PairingSession& session) {
  return write_pairing_qr_png(project, session, unix_now_secs());
}

// Unlike the pruning, this creates the directories. The caller gets the open StateDir, and later
// reads and writes go through it and not through the path.
Result<qv::StateDir> open_pairing_qr_dir(const fs::path& project) {
  auto state = qv::open_project_state_dir(project);
  if (!state) return fail(std::move(state).error());
  auto pairing = state->child("pairing");
  if (!pairing) return fail(std::move(pairing).error());
  // The images carry the pairing token.
  if (auto r = pairing->make_owner_only(); !r) return fail(std::move(r).error());
  return std::move(*pairing);
}

Result<fs::path> write_pairing_qr_png(const fs::path& project, const PairingSession& session, uint64_t now_unix) {
  // Room and kind are checked before anything on disk is touched, since both go into the file
  // names built below.
  if (!room_is_file_safe(session.room)) return fail("invalid room id `" + session.room + "` for a pairing QR file");
  if (auto k = qv::validate_session_kind(session.kind); !k) {
    return fail(Error(k.error()).context("invalid session kind `" + session.kind + "`"));
  }
  // Runs before the directory is opened for writing; in a fresh project it finds nothing and
  // succeeds.
  if (auto pruned = prune_expired_qr_pngs(project, now_unix); !pruned) return fail(pruned.error());
  auto dir = open_pairing_qr_dir(project);
  if (!dir) return fail(std::move(dir).error());
  // Each image holds its pairing's token; only the newest pairing of a kind is kept.
  if (auto removed = remove_older_qr_pngs_in(*dir, session); !removed) return fail(removed.error());

  // Only the file names are needed, because the writes are relative to the open directory.
  const std::string png_name = pairing_qr_png_path(project, session).filename().string();
  const std::string latest_name = latest_qr_png_path(project, session.kind).filename().string();
  auto bytes = encode_qr_png(session);
  if (!bytes)
    return fail(std::move(bytes).error().context("failed to write pairing QR PNG " + (*dir / png_name).string()));
  // The room's image is written before the latest copy, so a failure here leaves latest-{kind}.png
  // as it was.
  if (auto w = qv::replace_private_file_at(*dir, png_name, *bytes); !w) return fail(w.error());
  if (auto w = qv::replace_private_file_at(*dir, latest_name, *bytes); !w) {
    return fail(
        std::move(w).error().context("failed to update latest pairing QR PNG " + (*dir / latest_name).string()));
  }
  // The path of the room's own image, not of the latest copy.
  return *dir / png_name;
}

}  // namespace qv::link
