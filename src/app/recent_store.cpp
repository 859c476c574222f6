/*
 * Keeps the list of relay launches in a JSON file and finds, adds or removes entries in it. File
 * text is parsed to a JSON value, decoded strictly into a raw record whose optional fields may be
 * absent, then turned into records with defaults filled in, unique ids and a fixed order. Numbers
 * typed by the user are positions in that order, so code that changes times or ids has to sort
 * again. Changes to the file run as one cycle under a lock: load, apply a callback, save only if
 * the callback reports a change. The background recorder runs the same cycle on its own thread and
 * stores its outcome before it raises the done flag.
 */
#include "app/recent_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "app/config_store.hpp"
#include "base/json_doc.hpp"
#include "base/log.hpp"
#include "base/store_io.hpp"
#include "base/utf8.hpp"
#include "link/relay_url.hpp"

namespace qv::app {

namespace fs = std::filesystem;
using json::Value;

namespace {

// ---- Reading ----

struct RecordFile {
  std::string id;
  std::string kind;
  // The optionals tell "no value" from an empty one. parse_recent_store falls back from program to
  // cmd to kind only when there is no value, so an empty string in program still wins.
  std::optional<std::string> program;
  std::optional<std::vector<std::string>> args;
  // Read only as a fallback for program. serialize_recent_store does not write it, so it is gone
  // from the file after the next save.
  std::optional<std::string> cmd;
  std::string project;
  std::string relay;
  uint64_t last_used_at = 0;
  uint64_t use_count = 0;
};

// The order is a contract: the index here is the case number in read_record_field, the position of
// the value when a record is an array, and the number used in the required-field list of
// decode_record.
constexpr const char* kRecordFields[] = {"id",      "kind",  "program",      "args",     "cmd",
                                         "project", "relay", "last_used_at", "use_count"};
constexpr size_t kRecordFieldCount = 9;

// Stores v in the field with index k of kRecordFields. The default case stands for index 8, so
// callers must keep k below kRecordFieldCount.
Result<void> read_record_field(RecordFile& r, size_t k, const Value& v) {
  auto str = [&](std::string& out) -> Result<void> {
    auto s = json::as_string(v);
    if (!s) return fail(std::move(s).error());
    out = std::move(*s);
    return {};
  };
  // A null clears the optional, so a null program takes the same fallback as a missing one.
  auto opt_str = [&](std::optional<std::string>& out) -> Result<void> {
    if (v.kind == Value::Kind::Null) {
      out.reset();
      return {};
    }
    auto s = json::as_string(v);
    if (!s) return fail(std::move(s).error());
    out = std::move(*s);
    return {};
  };
  auto u64 = [&](uint64_t& out) -> Result<void> {
    auto n = json::as_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
    if (!n) return fail(std::move(n).error());
    out = *n;
    return {};
  };
  switch (k) {
    case 0: return str(r.id);
    case 1: return str(r.kind);
    case 2: return opt_str(r.program);
    case 3: {
      if (v.kind == Value::Kind::Null) {
        r.args.reset();
        return {};
      }
      auto l = json::as_string_list(v);
      if (!l) return fail(std::move(l).error());
      r.args = std::move(*l);
      return {};
    }
    case 4: return opt_str(r.cmd);
    case 5: return str(r.project);
    case 6: return str(r.relay);
    case 7: return u64(r.last_used_at);
    default: return u64(r.use_count);
  }
}

// A sequence longer than the struct: the decoder stops at the first extra element.
Error trailing_elements(const Value& arr) { return Error(json::at("trailing characters", arr.end)); }

// Takes a record in two shapes: an array with all the values in the order of kRecordFields, or an
// object with named fields. The first error ends the decoding of the whole file, since
// decode_records passes it up instead of skipping the record.
Result<RecordFile> decode_record(const Value& v) {
  RecordFile r;
  if (v.kind == Value::Kind::Array) {
    // The length is checked while the elements are consumed, so a bad element is reported before a
    // short array. Four good elements fail at k = 4 with "invalid length 4"; if the second is of
    // the wrong type, that error comes first.
    for (size_t k = 0; k < kRecordFieldCount; ++k) {
      if (k >= v.items.size()) {
        return fail(json::at(
            fmt::format("invalid length {}, expected struct RecentRecordFile with 9 elements", v.items.size()), v.end));
      }
      if (auto res = read_record_field(r, k, v.items[k]); !res) return fail(std::move(res).error());
    }
    if (v.items.size() > kRecordFieldCount) return fail(trailing_elements(v));
    return r;
  }
  if (v.kind != Value::Kind::Object) return fail(json::invalid_type(v, "struct RecentRecordFile"));
  bool seen[kRecordFieldCount] = {};
  for (const auto& m : v.members) {
    size_t k = 0;
    while (k < kRecordFieldCount && m.key != kRecordFields[k]) ++k;
    // Unknown names are ignored, even when repeated, and are not kept, so the next save drops them
    // from the file.
    if (k == kRecordFieldCount) continue;
    if (seen[k]) return fail(json::at(fmt::format("duplicate field `{}`", m.key), m.key_end));
    seen[k] = true;
    if (auto res = read_record_field(r, k, m.value); !res) return fail(std::move(res).error());
  }
  // Indexes 2, 3 and 4 (program, args, cmd) may be missing. The rest are checked in table order: a
  // record without kind and relay is reported for kind.
  for (size_t k : {0, 1, 5, 6, 7, 8}) {
    if (!seen[k]) return fail(json::at(fmt::format("missing field `{}`", kRecordFields[k]), v.end));
  }
  return r;
}

Result<std::vector<RecordFile>> decode_records(const Value& v) {
  if (v.kind != Value::Kind::Array) return fail(json::invalid_type(v, "a sequence"));
  std::vector<RecordFile> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    auto r = decode_record(item);
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Like a record, the file may be an array (version, then records) or an object. The version must
// be an unsigned number up to 255, but its value is not used afterwards: 1 and 7 are read the same
// way.
Result<std::vector<RecordFile>> decode_file(const Value& v) {
  if (v.kind == Value::Kind::Array) {
    if (v.items.size() < 2) {
      return fail(json::at(fmt::format("invalid length {}, expected struct RecentFile with 2 elements", v.items.size()),
                           v.end));
    }
    if (auto ver = json::as_unsigned(v.items[0], 255, "u8"); !ver) return fail(std::move(ver).error());
    auto records = decode_records(v.items[1]);
    if (!records) return records;
    if (v.items.size() > 2) return fail(trailing_elements(v));
    return records;
  }
  if (v.kind != Value::Kind::Object) return fail(json::invalid_type(v, "struct RecentFile"));
  bool seen[2] = {};
  std::vector<RecordFile> records;
  for (const auto& m : v.members) {
    size_t k = m.key == "version" ? 0 : m.key == "records" ? 1 : 2;
    if (k == 2) continue;
    if (seen[k]) return fail(json::at(fmt::format("duplicate field `{}`", m.key), m.key_end));
    seen[k] = true;
    if (k == 0) {
      if (auto ver = json::as_unsigned(m.value, 255, "u8"); !ver) return fail(std::move(ver).error());
    } else {
      auto r = decode_records(m.value);
      if (!r) return r;
      records = std::move(*r);
    }
  }
  if (!seen[0]) return fail(json::at("missing field `version`", v.end));
  if (!seen[1]) return fail(json::at("missing field `records`", v.end));
  return records;
}

// The id breaks ties between equal times. With unique ids no two records compare equal, so the
// same records get the same numbers whatever their order in the file.
bool record_before(const RecentRecord& a, const RecentRecord& b) {
  if (a.last_used_at != b.last_used_at) return a.last_used_at > b.last_used_at;
  return a.id < b.id;  // std::string compares bytes as unsigned chars
}

// Stability matters for the first sort in normalize_recent_records, where two records may share
// both time and id: they stay in file order, and that decides which one keeps the id.
void sort_records(RecentList& records) { std::stable_sort(records.begin(), records.end(), record_before); }

// Path components as the comparison sees them (see same_project_path).
std::vector<std::string> path_components(const fs::path& p) {
  const std::string& s = p.native();
  std::vector<std::string> out;
  size_t i = 0;
  // The root is a component of its own, which keeps "/a" and "a" apart.
  if (!s.empty() && s[0] == '/') out.emplace_back("/");
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) {
      std::string comp = s.substr(i, j - i);
      // A "." survives only as the very first component: "./a/./b//" gives ".", "a", "b", while
      // "/./a" gives "/", "a".
      if (comp != "." || out.empty()) out.push_back(std::move(comp));
    }
    i = j + 1;
  }
  return out;
}

std::string hashed_id(const std::string& base, const fs::path& project) {
  return base + "-" + recent_project_hash(project);
}

// Tries the plain slug, then the slug with the path's hash, then a counter from 2: codex-app,
// codex-app-HASH, codex-app-HASH-2. The hash parts directories with the same last name; the
// counter is for further records of the same directory, say with other arguments. The loop ends
// because taken can hold for only finitely many ids.
template <class Taken>
std::string fresh_id(std::string_view kind, const fs::path& project, Taken taken) {
  std::string base = recent_id_slug(kind, project);
  if (!taken(base)) return base;
  std::string hashed = hashed_id(base, project);
  if (!taken(hashed)) return hashed;
  for (uint64_t n = 2;; ++n) {
    std::string counted = fmt::format("{}-{}", hashed, n);
    if (!taken(counted)) return counted;
  }
}

// Absolute form of a project for storing; "." components are dropped, ".." kept (the
// directory may be reached through a link).
fs::path absolute_project(const fs::path& project) {
  if (project.is_absolute()) return project;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // Without a current directory the project is kept relative, so the launch is still recorded.
  if (ec) return project;
  fs::path out = cwd;
  for (const auto& comp : path_components(project)) {
    // path_components keeps a leading ".", so it has to be dropped here: in /work, "./app" becomes
    // /work/app and "." becomes /work.
    if (comp != ".") out /= comp;
  }
  return out;
}

// Counts characters, not bytes, by skipping UTF-8 continuation bytes (top bits 10): "é" is two
// bytes and counts as one. A wide character counts as one too.
size_t display_width(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Text already at or over the width comes back whole; nothing is cut.
std::string pad_right(std::string s, size_t width) {
  size_t w = display_width(s);
  if (w < width) s.append(width - w, ' ');
  return s;
}

uint64_t unix_now() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count. Cast directly, it would become a huge number
  // and sort the record ahead of all real times.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace

Result<fs::path> resolve_recent_store_path(const Env& env) {
  auto dir = resolve_config_dir(env);
  if (!dir) return fail(std::move(dir).error());
  return *dir / "recent.json";
}

Result<RecentList> load_recent_store(const fs::path& path) {
  auto bytes = read_store_file(path, Links::FollowOwn);
  if (!bytes) return fail(std::move(bytes).error());
  // The result carries a read failure, the optional inside it whether there was anything to read.
  // A first launch thus starts from an empty list and not from an error.
  if (!*bytes) return RecentList{};
  auto records = parse_recent_store(**bytes);
  if (!records) return fail(std::move(records).error().context(fmt::format("failed to parse {}", path.string())));
  return records;
}

Result<RecentList> parse_recent_store(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc).error());
  auto files = decode_file(*doc);
  if (!files) return fail(std::move(files).error());

  RecentList records;
  records.reserve(files->size());
  for (auto& f : *files) {
    if (!validate_session_kind(f.kind)) continue;  // dropped silently; the next save leaves it out
    RecentRecord r;
    r.program = f.program ? std::move(*f.program) : f.cmd ? std::move(*f.cmd) : f.kind;
    r.args = f.args ? std::move(*f.args) : std::vector<std::string>{};
    // Applies only when the program is exactly "codex"; a full path is left alone. No arguments
    // become build_codex_args(), and others get the flag appended once: "--model x" turns into
    // "--model x --no-daemon". This changes the list in memory, and the file follows at the next
    // save.
    if (f.kind == "codex" && r.program == "codex") {
      if (r.args.empty()) {
        r.args = build_codex_args();
      } else if (std::find(r.args.begin(), r.args.end(), "--no-daemon") == r.args.end()) {
        r.args.emplace_back("--no-daemon");
      }
    }
    r.id = std::move(f.id);
    // kind is moved only now, because the program fallback and the codex test above still read it.
    r.kind = std::move(f.kind);
    r.project = fs::path(std::move(f.project));
    r.relay = std::move(f.relay);
    r.last_used_at = f.last_used_at;
    r.use_count = f.use_count;
    records.push_back(std::move(r));
  }
  return normalize_recent_records(std::move(records));
}

// Sorting first makes the most recently used holder of a repeated id keep it. With id "x" at times
// 200 and 100, the record of 200 stays "x" and the other gets an id built from its kind and
// project.
RecentList normalize_recent_records(RecentList records) {
  sort_records(records);
  std::set<std::string, std::less<>> seen;
  for (auto& r : records) {
    if (seen.insert(r.id).second) continue;
    // seen holds only the ids passed so far, so the new id may equal that of a later record. That
    // record then fails the insert above in its turn and is renamed as well.
    r.id = fresh_id(r.kind, r.project, [&](const std::string& id) { return seen.count(id) != 0; });
    seen.insert(r.id);
  }
  // A new id can change the order among records with equal times, so the list is sorted again.
  sort_records(records);
  return records;
}

// Builds a readable id from the kind and the directory's last component. For kind codex, "/src/My
// App (2)" gives "codex-my-app-2": letters are lowered, each run of other bytes becomes one dash,
// and outer dashes are trimmed. The result need not be unique; fresh_id sees to that.
std::string recent_id_slug(std::string_view kind, const fs::path& project) {
  auto comps = path_components(project);
  std::string name;
  if (!comps.empty()) {
    const std::string& last = comps.back();
    // The root, "..", "." and names that are not UTF-8 leave name empty and end up as "project".
    // So does a name without ASCII letters or digits, once its dashes are trimmed.
    bool is_name = !(last == "/" || last == ".." || last == ".");
    if (is_name && qv::is_valid_utf8(last)) name = last;
  }
  std::string slug;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      slug += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
    } else if (slug.empty() || slug.back() != '-') {
      slug += '-';
    }
  }
  size_t b = slug.find_first_not_of('-');
  slug = b == std::string::npos ? std::string() : slug.substr(b, slug.find_last_not_of('-') - b + 1);
  if (slug.empty()) slug = "project";
  return fmt::format("{}-{}", kind, slug);
}

// Hashes the path as spelled, not by component, so "/a" and "/a/" can differ here although
// same_project_path calls them equal. The 32-bit product wraps, and the zero padding keeps the
// text at eight digits.
std::string recent_project_hash(const fs::path& project) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : qv::to_utf8_lossy(project.native())) {
    h *= 0x01000193u;
    h ^= c;
  }
  return fmt::format("{:08x}", h);
}

bool same_project_path(const fs::path& a, const fs::path& b) { return path_components(a) == path_components(b); }

// Must split by the same rule as path_components; changing only one of them would give equal paths
// different keys. "/a//b/" yields "/", "a" and "b", each followed by NUL.
std::string project_path_key(const fs::path& path) {
  // path_components joined with NUL, which no component holds, built in one pass: the
  // launcher keys every recent project on each change of the store.
  const std::string& s = path.native();
  std::string key;
  // Enough for the worst case, a rooted path: "/a/b" has 4 bytes and its key 6, since the root and
  // the last component each add a NUL that no separator pays for.
  key.reserve(s.size() + 2);
  // Plays the part of !out.empty() in path_components: once a component is in, a "." no longer
  // counts.
  bool any = false;
  if (!s.empty() && s[0] == '/') {
    key += "/";
    key += '\0';
    any = true;
  }
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    const std::string_view comp(s.data() + i, j - i);
    if (!comp.empty() && (comp != "." || !any)) {
      key += comp;
      key += '\0';
      any = true;
    }
    i = j + 1;
  }
  return key;
}

bool upsert_recent_record(RecentList& records, const LaunchTarget& target, uint64_t now) {
  if (!target.relay) return false;
  const fs::path project = absolute_project(target.project);
  for (auto& r : records) {
    // All five must agree for a launch to count as a repeat; another relay or one more argument
    // makes a separate record. The path is compared by components, so a trailing slash does not
    // split a project in two.
    if (r.kind == target.kind && same_project_path(r.project, project) && r.relay == *target.relay &&
        r.program == target.program && r.args == target.args) {
      r.last_used_at = now;
      // Stops at the maximum, since wrapping would turn the most used record into one with zero
      // uses.
      if (r.use_count != std::numeric_limits<uint64_t>::max()) ++r.use_count;
      // Sorting moves the elements, so r may name another record afterwards. Nothing may use it
      // past this point, and the loop is left at once.
      sort_records(records);
      return true;
    }
  }
  RecentRecord r;
  // The new id is checked against the whole list before the record joins it, which keeps ids
  // unique.
  r.id = fresh_id(target.kind, project, [&](const std::string& id) {
    return std::any_of(records.begin(), records.end(), [&](const RecentRecord& x) { return x.id == id; });
  });
  r.kind = target.kind;
  r.program = target.program;
  r.args = target.args;
  r.project = project;
  r.relay = *target.relay;
  r.last_used_at = now;
  r.use_count = 1;
  records.push_back(std::move(r));
  sort_records(records);
  return true;
}

Result<std::string> serialize_recent_store(const RecentList& records) {
  // ordered_json keeps the order of insertion, so the fields appear in the file as they are
  // assigned below.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : records) {
    // Checked up front to give a message that speaks of the path. Bad UTF-8 in the other strings
    // shows up only in dump, which throws, and is turned into an error below.
    if (!qv::is_valid_utf8(r.project.native())) return fail("path contains invalid UTF-8 characters");
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = r.id;
    o["kind"] = r.kind;
    o["program"] = r.program;
    o["args"] = r.args;
    o["project"] = r.project.native();
    o["relay"] = r.relay;
    o["last_used_at"] = r.last_used_at;
    o["use_count"] = r.use_count;
    list.push_back(std::move(o));
  }
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  file["version"] = 1;
  file["records"] = std::move(list);
  try {
    return file.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string(e.what()));
  }
}

Result<void> save_recent_store(const RecentList& records, const fs::path& path) {
  // A bare file name has no parent, so there is no directory to create.
  if (path.has_parent_path()) {
    if (auto r = create_private_dirs(path.parent_path()); !r) return r;
  }
  auto text = serialize_recent_store(records);
  if (!text) return fail(std::move(text).error().context(fmt::format("failed to encode {}", path.string())));
  if (auto r = write_private_file_atomic(path, *text, Links::FollowOwn); !r) {
    return fail(std::move(r).error().context(fmt::format("failed to write {}", path.string())));
  }
  return {};
}

// The lock is not used in the body; asking for it makes the caller hold one. A list loaded before
// the lock could lack a record saved meanwhile by another process, and saving that list would
// erase it.
Result<void> update_recent_store_locked(const fs::path& path, const StoreLock&,
                                        FunctionRef<Result<bool>(RecentList&)> change) {
  auto records = load_recent_store(path);
  if (!records) return fail(std::move(records).error());
  auto changed = change(*records);
  if (!changed) return fail(std::move(changed).error());
  if (!*changed) return {};
  return save_recent_store(*records, path);
}

Result<void> update_recent_store(const fs::path& path, FunctionRef<Result<bool>(RecentList&)> change,
                                 const StoreLockOptions& lock_options) {
  StoreLockOptions options = lock_options;
  // Overrides the caller's value so that the lock treats links in the same way as the read and the
  // write of the store.
  options.links = Links::FollowOwn;
  auto lock = lock_store_file(path, options);
  if (!lock) return fail(std::move(lock).error());
  return update_recent_store_locked(path, *lock, change);
}

namespace {

Result<void> record_recent_session_at(const fs::path& path, const LaunchTarget& target,
                                      const StoreLockOptions& lock = {}) {
  return update_recent_store(
      path, [&](RecentList& records) -> Result<bool> { return upsert_recent_record(records, target, unix_now()); },
      lock);
}

}  // namespace

Result<void> record_recent_session(const LaunchTarget& target, const Env& env) {
  // Resolved before the relay test, so a failure to find the config directory is reported for a
  // local run too.
  auto path = resolve_recent_store_path(env);
  if (!path) return fail(std::move(path).error());
  if (!target.relay) return {};  // a local run is never recorded; nothing is touched
  return record_recent_session_at(*path, target);
}

void warn_recent_session_not_recorded(const Error& error, const Env& env, std::ostream& err) {
  err << pick(detect_ui_language(env), "warning: failed to update recent sessions", "警告：更新最近会话失败") << ": "
      << qv::escape_controls(join_error_chain(error)) << '\n';
}

void record_recent_session_or_warn(const LaunchTarget& target, const Env& env, std::ostream& err) {
  auto r = record_recent_session(target, env);
  if (!r) warn_recent_session_not_recorded(r.error(), env, err);
}

void record_recent_session_or_warn(const LaunchTarget& target) {
  record_recent_session_or_warn(target, Env::process(), std::cerr);
}

BackgroundRecentRecord::BackgroundRecentRecord(const LaunchTarget& target, const Env& env) {
  auto path = resolve_recent_store_path(env);
  // No thread is started here and done() is true at once. A launch without relay leaves outcome_
  // empty, which finish() reports as success.
  if (!path || !target.relay) {
    if (!path) outcome_.emplace(fail(std::move(path).error()));
    done_.store(true, std::memory_order_release);
    return;
  }
  // The path and the target are copied into the thread, so the caller's objects may go away. The
  // thread also writes to this object, which is why it cannot be copied and its destructor joins.
  thread_ = std::jthread([this, path = std::move(*path), target](std::stop_token stop) {
    StoreLockOptions lock;
    // Ties the wait for the lock to this thread's stop token, through which stop() and the
    // destructor end it.
    lock.stop = std::move(stop);
    lock.on_long_wait = [](const fs::path& lock_file) {
      qv::write_log_line("INFO", fmt::format("waiting for another quorvane process to release {}; the session goes "
                                             "on and is recorded in recent sessions once it is free",
                                             lock_file.string()));
    };
    Result<void> r = record_recent_session_at(path, target, lock);
    if (!r) qv::write_log_line("WARN", "failed to update recent sessions: " + join_error_chain(r.error()));
    outcome_.emplace(std::move(r));
    // Must come after outcome_ is set: the release store pairs with the acquire load in done(), so
    // whoever reads true can also read the outcome.
    done_.store(true, std::memory_order_release);
  });
}

BackgroundRecentRecord::~BackgroundRecentRecord() {
  // After finish() the thread is no longer joinable and there is nothing left to stop.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

// The join comes first because the thread writes outcome_. The outcome is moved out, so it should
// be asked for only once.
Result<void> BackgroundRecentRecord::finish() {
  if (thread_.joinable()) thread_.join();
  if (!outcome_) return {};
  return std::move(*outcome_);
}

Result<size_t> parse_recent_selector(const RecentList& records, std::string_view selector) {
  std::string_view digits = selector;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool numeric = !digits.empty();
  uint64_t n = 0;
  for (char c : digits) {
    // Tests for overflow before n * 10 + digit is computed. With n = 1844674407370955161 a 5 still
    // fits the 64-bit maximum, but for a 6 the limit is one lower and the text is no longer taken
    // as a number.
    if (c < '0' || c > '9' || n > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(c - '0')) / 10) {
      numeric = false;
      break;
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (numeric) {
    if (n == 0) return fail("recent selector starts at 1");
    // A number past the end is not an error yet: with three records, "12" can still match a record
    // whose id is "12".
    if (n <= records.size()) return static_cast<size_t>(n - 1);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    // Compares the selector as typed, including a leading plus sign.
    if (records[i].id == selector) return i;
  }
  return fail(fmt::format("recent session not found: {}", selector));
}

Result<LaunchTarget> build_recent_target(const RecentList& records, std::string_view selector) {
  auto i = parse_recent_selector(records, selector);
  if (!i) return fail(std::move(i).error());
  const RecentRecord& r = records[*i];
  // The values are matched by position, so they must follow the order in which LaunchTarget
  // declares its members.
  return LaunchTarget{r.program, r.args, r.kind, r.project, r.relay};
}

Result<RecentRecord> remove_recent_record(RecentList& records, std::string_view selector) {
  auto i = parse_recent_selector(records, selector);
  if (!i) return fail(std::move(i).error());
  // Taken out before the erase, which shifts the later records down by one; their order holds, so
  // no sort is needed.
  RecentRecord r = std::move(records[*i]);
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(*i));
  return r;
}

// The selector is resolved inside the cycle, so a number means a position in the list as loaded
// under the lock, not in one printed earlier.
Result<RecentRecord> forget_recent_session(const fs::path& path, std::string_view selector,
                                           const StoreLockOptions& lock) {
  std::optional<RecentRecord> removed;
  auto updated = update_recent_store(
      path,
      [&](RecentList& records) -> Result<bool> {
        auto r = remove_recent_record(records, selector);
        if (!r) return fail(std::move(r).error());
        removed = std::move(*r);
        return true;
      },
      lock);
  if (!updated) return fail(std::move(updated).error());
  // Success implies the callback ran and set removed, so it holds a value here. If the save fails,
  // the error is returned instead of the record.
  return std::move(*removed);
}

// Removes the project's records of every kind and relay and returns how many went; zero tells the
// caller that nothing changed.
size_t forget_recent_project(RecentList& records, const fs::path& project) {
  auto before = records.size();
  std::erase_if(records, [&](const RecentRecord& r) { return same_project_path(r.project, project); });
  return before - records.size();
}

std::string print_recent_sessions(const RecentList& records, UiLanguage lang) {
  if (records.empty())
    return std::string(pick(lang, "No recent quorvane sessions.", "没有最近的 quorvane 会话。")) + "\n";
  std::string out(pick(lang, "Recent quorvane sessions:", "最近的 quorvane 会话："));
  out += "\n\n";
  const std::string_view used = pick(lang, "used", "使用");
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    // Paths and addresses come from recent.json: shown with their controls escaped.
    out += fmt::format("  {:>2}  {}  {}  {}  {} {}x\n", i + 1, pad_right(qv::escape_controls(r.kind), 8),
                       pad_right(qv::escape_controls(r.project.native()), 40),
                       pad_right(qv::escape_controls(link::redact_relay_password(r.relay)), 28), used, r.use_count);
  }
  out += "\n";
  out += pick(lang, "Run", "运行");
  out += ":\n  quorvane run 1\n";
  return out;
}

}  // namespace qv::app
