/*
 * Turns manifest text into typed records and decides whether it offers a given build an update.
 * Reading is table driven: read_record walks a parsed JSON value against an array of fields, and
 * each field's reader stores into the record or fails. check_for_update then reads, checks,
 * compares versions and looks for the target, stopping at the first step that fails or rules an
 * update out. Apart from the constant field tables the functions share no state, so one call does
 * not affect another.
 */
#include "update/manifest.hpp"

#include <array>
#include <set>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/json_doc.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace qv::update {

namespace {

using json::Value;

// One field of a record: its key, whether it must be there, and how its value is read.
template <class R>
struct Field {
  std::string_view key;
  bool required;
  // A plain function pointer, so the table lambdas cannot capture; all they work on is the value
  // and the record being filled.
  Result<void> (*read)(const Value&, R&);
};

Result<std::string> read_string(const Value& v) { return json::as_string(v); }

// An explicit null gives the same empty optional as leaving the field out.
Result<std::optional<std::string>> read_optional_string(const Value& v) {
  if (v.kind == Value::Kind::Null) return std::optional<std::string>();
  auto s = json::as_string(v);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

// Fills `out` from a result, or passes the error on.
template <class T, class U>
Result<void> store(Result<T> r, U& out) {
  // T and U differ where a plain value goes into an optional, as with size_bytes. On failure `out`
  // keeps what it had.
  if (!r) return fail(std::move(r).error());
  out = std::move(*r);
  return {};
}

// Reads an object (each key at most once, unknown keys skipped) or an array of the fields in
// declared order, trailing optional ones left off.
template <class R, size_t N>
Result<R> read_record(const Value& v, std::string_view name, const std::array<Field<R>, N>& fields) {
  // Fields that are left out keep the defaults of the record type, so a download without "kind"
  // stays "binary".
  R rec;
  std::array<bool, N> seen{};
  size_t min_len = 0;
  // Ends one past the last required field, not at their count: a download needs 3 elements, a
  // manifest 5, because latest_version is fifth even though the optional channel comes before it.
  for (size_t i = 0; i < N; ++i) {
    if (fields[i].required) min_len = i + 1;
  }
  if (v.kind == Value::Kind::Object) {
    std::set<std::string_view> keys;
    for (const auto& m : v.members) {
      // Runs before the table lookup, so a repeated unknown key fails as well. The set holds views
      // into `v`, which outlives it.
      if (!keys.insert(m.key).second) return fail(json::at(fmt::format("duplicate field `{}`", m.key), m.key_end));
      for (size_t i = 0; i < N; ++i) {
        if (fields[i].key != m.key) continue;
        seen[i] = true;
        if (auto r = fields[i].read(m.value, rec); !r) return fail(std::move(r).error());
        break;
      }
    }
    // Checked only after all members are read, since keys may come in any order. The first missing
    // field in declared order is the one reported.
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i])
        return fail(json::at(fmt::format("missing field `{}`", fields[i].key), v.end));
    }
    return rec;
  }
  if (v.kind == Value::Kind::Array) {
    // This bound also keeps the index into `fields` below in range: 3 to 6 elements for a
    // download, 5 to 11 for a manifest.
    if (v.items.size() < min_len || v.items.size() > N) {
      return fail(json::at(
          fmt::format("invalid length {}, expected struct {} with {} elements", v.items.size(), name, N), v.end));
    }
    for (size_t i = 0; i < v.items.size(); ++i) {
      // Position stands in for the key here, so an optional field before the last element still
      // needs a value its reader accepts: null will do for channel.
      if (auto r = fields[i].read(v.items[i], rec); !r) return fail(std::move(r).error());
    }
    return rec;
  }
  return fail(json::invalid_type(v, fmt::format("struct {}", name)));
}

// The order is part of the format, because the array form is read by position. Moving or inserting
// a row changes what existing arrays mean; a new optional row at the end leaves them readable.
const std::array<Field<CliUpdateDownload>, 6> kDownloadFields = {{
    {"target", true, [](const Value& v, CliUpdateDownload& d) { return store(read_string(v), d.target); }},
    {"url", true, [](const Value& v, CliUpdateDownload& d) { return store(read_string(v), d.url); }},
    {"sha256", true, [](const Value& v, CliUpdateDownload& d) { return store(read_string(v), d.sha256); }},
    {"kind", false, [](const Value& v, CliUpdateDownload& d) { return store(read_string(v), d.kind); }},
    {"size_bytes", false,
     [](const Value& v, CliUpdateDownload& d) -> Result<void> {
       if (v.kind == Value::Kind::Null) return {};
       return store(json::as_unsigned(v, UINT64_MAX, "u64"), d.size_bytes);
     }},
    {"signature", false,
     [](const Value& v, CliUpdateDownload& d) { return store(read_optional_string(v), d.signature); }},
}};

Result<CliUpdateDownload> read_update_download(const Value& v) {
  return read_record(v, "CliUpdateDownload", kDownloadFields);
}

// A null is not taken as an empty map but fails, and read_downloads treats null the same way; only
// leaving the field out gives an empty container.
Result<void> read_notes(const Value& v, std::map<std::string, std::string>& notes) {
  if (v.kind != Value::Kind::Object) return fail(json::invalid_type(v, "a map"));
  for (const auto& m : v.members) {
    auto text = json::as_string(m.value);
    if (!text) return fail(std::move(text).error());
    // emplace does not overwrite an existing key and reports false, which is how a duplicate is
    // noticed.
    if (!notes.emplace(m.key, std::move(*text)).second) {
      return fail(json::at(fmt::format("duplicate key `{}`", m.key), m.key_end));
    }
  }
  return {};
}

Result<void> read_downloads(const Value& v, std::vector<CliUpdateDownload>& downloads) {
  if (v.kind != Value::Kind::Array) return fail(json::invalid_type(v, "a sequence"));
  for (const auto& item : v.items) {
    // One unreadable entry fails the whole manifest, even when it is for another target.
    auto d = read_update_download(item);
    if (!d) return fail(std::move(d).error());
    downloads.push_back(std::move(*d));
  }
  return {};
}

// Read by position in the array form, like kDownloadFields, so the same care with the order
// applies.
const std::array<Field<CliUpdateManifest>, 11> kManifestFields = {{
    {"schema", true,
     [](const Value& v, CliUpdateManifest& m) -> Result<void> {
       // The UINT32_MAX bound is what lets the cast below keep the full value.
       auto n = json::as_unsigned(v, UINT32_MAX, "u32");
       if (!n) return fail(std::move(n).error());
       m.schema = static_cast<uint32_t>(*n);
       return {};
     }},
    {"app", true, [](const Value& v, CliUpdateManifest& m) { return store(read_string(v), m.app); }},
    {"platform", true, [](const Value& v, CliUpdateManifest& m) { return store(read_string(v), m.platform); }},
    {"channel", false, [](const Value& v, CliUpdateManifest& m) { return store(read_optional_string(v), m.channel); }},
    {"latest_version", true,
     [](const Value& v, CliUpdateManifest& m) { return store(read_string(v), m.latest_version); }},
    {"min_supported_version", false,
     [](const Value& v, CliUpdateManifest& m) { return store(read_optional_string(v), m.min_supported_version); }},
    {"mandatory", false, [](const Value& v, CliUpdateManifest& m) { return store(json::as_bool(v), m.mandatory); }},
    {"released_at", false,
     [](const Value& v, CliUpdateManifest& m) { return store(read_optional_string(v), m.released_at); }},
    {"notes", false, [](const Value& v, CliUpdateManifest& m) { return read_notes(v, m.notes); }},
    {"downloads", false, [](const Value& v, CliUpdateManifest& m) { return read_downloads(v, m.downloads); }},
    {"homepage_url", false,
     [](const Value& v, CliUpdateManifest& m) { return store(read_optional_string(v), m.homepage_url); }},
}};

// Written out by range so that the locale plays no part; bytes of non-ASCII characters count as
// separators.
bool is_alnum_ascii(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::strong_ordering compare_tokens(const VersionToken& a, const VersionToken& b) {
  const auto* an = std::get_if<uint64_t>(&a.value);
  const auto* bn = std::get_if<uint64_t>(&b.value);
  if (an && bn) return *an <=> *bn;
  // Both-number pairs are already settled, so a single number here faces a text and wins: 1.0.1 is
  // above 1.0.beta.
  if (an) return std::strong_ordering::greater;
  if (bn) return std::strong_ordering::less;
  return std::get<std::string>(a.value).compare(std::get<std::string>(b.value)) <=> 0;
}

// The host of an URL, ASCII lower-cased, when it parses as an https URL.
std::optional<std::string> https_host(std::string_view url) {
  // URL parsers drop leading and trailing C0 controls and spaces.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  if (to_lower_ascii(parsed->scheme()) != "https") return std::nullopt;
  // The host comes without user info or port, so URLs that differ only in those give the same
  // result. Percent escapes stay as written.
  std::string host = to_lower_ascii(parsed->encoded_host());
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace

Result<CliUpdateManifest> read_update_manifest(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(std::move(doc).error());
  return read_record(*doc, "CliUpdateManifest", kManifestFields);
}

std::optional<Error> update_url_problem(std::string_view url) {
  std::string_view trimmed = trim_unicode_white_space(url);
  // Comes first so that a leading '-' gets its own message. An empty text passes this test and
  // fails the next one, where the prefix is matched case-sensitively.
  if (!trimmed.empty() && trimmed.front() == '-') return Error("update URL must not start with '-'");
  if (trimmed.substr(0, 8) != "https://") return Error(fmt::format("update URL must use https://: {}", trimmed));
  return std::nullopt;
}

Result<void> check_update_manifest(const CliUpdateManifest& manifest) {
  if (manifest.schema != 1) return fail(fmt::format("unsupported update manifest schema {}", manifest.schema));
  if (manifest.app != "quorvane") return fail("manifest app must be quorvane");
  if (manifest.platform != "cli") return fail("manifest platform must be cli");
  // Covers the entries of all targets, so one bad URL refuses the manifest for everyone.
  for (const auto& d : manifest.downloads) {
    if (auto problem = update_url_problem(d.url)) return fail(std::move(*problem));
  }
  return {};
}

// Separators are dropped and leave no empty tokens. "v1.2.0-RC1" becomes the text "v1", the
// numbers 2 and 0 and the text "rc1"; a piece mixing letters and digits is not split further.
std::vector<VersionToken> split_version_tokens(std::string_view version) {
  std::vector<VersionToken> tokens;
  size_t i = 0;
  while (i < version.size()) {
    if (!is_alnum_ascii(version[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    bool digits = true;
    while (end < version.size() && is_alnum_ascii(version[end])) {
      digits = digits && version[end] >= '0' && version[end] <= '9';
      ++end;
    }
    std::string_view piece = version.substr(i, end - i);
    std::optional<uint64_t> number;
    if (digits) {
      uint64_t n = 0;
      bool fits = true;
      for (char c : piece) {
        auto d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so n * 10 + d cannot overflow. With n at 1844674407370955161 a
        // final 5 still fits, giving UINT64_MAX, and a 6 does not; such a run becomes a text and
        // so sorts below numbers.
        if (n > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        n = n * 10 + d;
      }
      if (fits) number = n;
    }
    if (number) {
      tokens.push_back({*number});
    } else {
      tokens.push_back({to_lower_ascii(piece)});
    }
    i = end;
  }
  return tokens;
}

// Equal here does not mean the same text: "1.2", "1-2" and "1.2.0" all compare equal.
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  auto ta = split_version_tokens(a);
  auto tb = split_version_tokens(b);
  size_t common = std::min(ta.size(), tb.size());
  for (size_t i = 0; i < common; ++i) {
    if (auto c = compare_tokens(ta[i], tb[i]); c != 0) return c;
  }
  bool a_longer = ta.size() > tb.size();
  const auto& rest = a_longer ? ta : tb;
  for (size_t i = common; i < rest.size(); ++i) {
    const auto* n = std::get_if<uint64_t>(&rest[i].value);
    if (n && *n == 0) continue;
    bool longer_greater = n != nullptr;
    // Turns the verdict on the longer list into one on `a`. For a = 1.2 and b = 1.2.0-beta both
    // flags are false, they match, and `a` is greater.
    return longer_greater == a_longer ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  return std::strong_ordering::equal;
}

Result<std::optional<UpdateNotice>> check_for_update(std::string_view json_text, std::string_view current,
                                                     std::string_view target) {
  auto manifest = read_update_manifest(json_text);
  if (!manifest) return fail(std::move(manifest).error().context("invalid update manifest"));
  if (auto ok = check_update_manifest(*manifest); !ok) return fail(std::move(ok).error());
  // An equal or older version is a normal outcome, so it gives an empty result and not an error,
  // even when the manifest is marked mandatory.
  if (compare_versions(manifest->latest_version, current) != std::strong_ordering::greater) {
    return std::optional<UpdateNotice>();
  }
  bool has_entry = false;
  for (const auto& d : manifest->downloads) {
    if (d.target == target) {
      has_entry = true;
      break;
    }
  }
  // A newer version without a build for this target is passed over silently too.
  if (!has_entry) return std::optional<UpdateNotice>();
  // The minimum itself is still supported: with a minimum of 1.5, version 1.4 makes the update
  // required and 1.5 does not.
  bool required = manifest->mandatory ||
                  (manifest->min_supported_version && compare_versions(current, *manifest->min_supported_version) < 0);
  return std::optional<UpdateNotice>(UpdateNotice{manifest->latest_version, std::string(current), required});
}

bool is_self_replaceable_download(std::string_view target, std::string_view kind) {
  // The substring may stand anywhere in the target, so x86_64-pc-windows-msvc is ruled out
  // whatever its kind.
  return kind == "binary" && target.find("windows") == std::string_view::npos;
}

bool is_official_manifest_url(std::string_view url, std::string_view primary_url, std::string_view fallback_url) {
  auto host = https_host(url);
  // Needed before the comparison: two empty optionals are equal, so without it an unreadable URL
  // would match an unreadable primary or fallback URL.
  if (!host) return false;
  return host == https_host(primary_url) || host == https_host(fallback_url);
}

}  // namespace qv::update
