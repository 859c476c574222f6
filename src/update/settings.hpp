#pragma once
// What the self-update works with: the build's manifest locations, key, label, target and version.
// Every entry point takes them as a value, so tests can run against their own hosts and key.
#include <string>
#include <string_view>

namespace qv::update {

struct UpdateSettings {
  std::string primary_manifest_url;   // also the default of `update --manifest-url`
  std::string fallback_manifest_url;  // asked when the primary cannot be fetched
  std::string pinned_key;             // Ed25519 public key, 44 characters of padded base64
  std::string signature_label;        // first line of every signed message
  std::string target;                 // e.g. "x86_64-unknown-linux-gnu"
  std::string current_version;        // the program's own version
};

// False for a build without a pinned key (the default): it can verify nothing, so it neither
// checks for updates nor downloads one.
bool has_update_key(const UpdateSettings& settings);

// The values this program was built with.
const UpdateSettings& built_settings();

// The default of `update --manifest-url`.
std::string_view primary_manifest_url();

}  // namespace qv::update
