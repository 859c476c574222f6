#pragma once
// The update manifest (a small signed-off JSON document naming the newest version and one download
// per build target), the order of version texts and the decision whether this build has an update.
// Nothing here touches the network or the disk; read_update_manifest is the pure parsing entry
// (fuzz it on arbitrary bytes).
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace qv::update {

struct CliUpdateDownload {
  std::string target;           // compared exactly with the build's target
  std::string url;              // must be https
  std::string sha256;           // hexadecimal, either case
  std::string kind = "binary";  // only "binary" may replace the executable
  std::optional<uint64_t> size_bytes;
  std::optional<std::string> signature;  // Ed25519, padded standard base64
  bool operator==(const CliUpdateDownload&) const = default;
};

struct CliUpdateManifest {
  uint32_t schema = 0;
  std::string app;
  std::string platform;
  std::optional<std::string> channel;
  std::string latest_version;
  std::optional<std::string> min_supported_version;
  bool mandatory = false;
  std::optional<std::string> released_at;
  std::map<std::string, std::string> notes;
  std::vector<CliUpdateDownload> downloads;
  std::optional<std::string> homepage_url;
  bool operator==(const CliUpdateManifest&) const = default;
};

struct UpdateNotice {
  std::string latest_version;
  std::string current_version;
  bool required = false;
  bool operator==(const UpdateNotice&) const = default;
};

// Either record may be an object or an array of its fields in declared order (trailing optional
// fields left off). Keys match exactly; unknown keys are skipped; a repeated key, a missing required
// field, a wrong JSON type (`schema` 1.0 included) or anything after the value fails.
Result<CliUpdateManifest> read_update_manifest(std::string_view json);

// schema 1, app "quorvane", platform "cli", then every download URL (update_url_problem), in order.
Result<void> check_update_manifest(const CliUpdateManifest& manifest);

// The one URL rule of manifests and fetches, on the trimmed text: "update URL must use https://: {}"
// or "update URL must not start with '-'".
std::optional<Error> update_url_problem(std::string_view url);

struct VersionToken {
  std::variant<uint64_t, std::string> value;  // Number, or ASCII lower-cased Text
  bool operator==(const VersionToken&) const = default;
};

// Pieces between non-alphanumeric ASCII characters; digit runs that fit 64 bits are Numbers.
std::vector<VersionToken> split_version_tokens(std::string_view version);

// Position by position: Number by value, Text byte by byte, Number above Text; past the shorter
// list zeros are skipped, a non-zero Number makes the longer greater and a Text makes it less.
std::strong_ordering compare_versions(std::string_view a, std::string_view b);

// A notice when the manifest offers a version above `current` with an entry for `target`; nothing
// when it does not; "invalid update manifest" (reader error as cause) or a check's error.
Result<std::optional<UpdateNotice>> check_for_update(std::string_view json, std::string_view current,
                                                     std::string_view target);

// Kind "binary" (exact) and a target without "windows".
bool is_self_replaceable_download(std::string_view target, std::string_view kind);

// An https URL whose host (ASCII lower-cased) is one of the hosts of the two given manifest URLs.
bool is_official_manifest_url(std::string_view url, std::string_view primary_url, std::string_view fallback_url);

}  // namespace qv::update
