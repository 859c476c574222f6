/*
 * Copies the build's constants into one UpdateSettings value and answers whether it holds a key.
 */
#include "update/settings.hpp"

#include "base/utf8.hpp"
#include "base/version.hpp"
#include "update/build_values.hpp"

namespace qv::update {

const UpdateSettings& built_settings() {
  // Built on the first call and kept until the program exits, so callers may hold the reference.
  static const UpdateSettings settings{
      std::string(built::kPrimaryManifestUrl),
      std::string(built::kFallbackManifestUrl),
      std::string(built::kPinnedKey),
      std::string(built::kSignatureLabel),
      std::string(built::kTarget),
      std::string(kVersion),
  };
  return settings;
}

std::string_view primary_manifest_url() { return built::kPrimaryManifestUrl; }

// A key made only of white space counts as none.
bool has_update_key(const UpdateSettings& settings) { return !trim_unicode_white_space(settings.pinned_key).empty(); }

}  // namespace qv::update
