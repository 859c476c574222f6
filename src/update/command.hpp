#pragma once
// `quorvane update`: fetch the manifest (falling back once from the primary URL), download this
// target's build into the configuration directory's "update" folder, prove it (pinned Ed25519 key,
// SHA-256, size) and either install it over the running executable or keep it with a notice. A
// build without a pinned key refuses at once: "this build has no update key". Partial downloads
// that killed runs left in the folder are removed; one a running update still fills stays.
// Blocking: the entry point runs it on a worker thread and waits.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/ui_language.hpp"
#include "update/manifest.hpp"
#include "update/settings.hpp"

namespace qv::update {

struct UpdateCommandIo {
  std::ostream* out = nullptr;                                // progress and result lines
  std::function<Result<std::filesystem::path>()> config_dir;  // the user's configuration directory
};

Result<void> run_update_command(std::string_view manifest_url, bool download_only, UiLanguage lang,
                                const UpdateCommandIo& io, const UpdateSettings& settings = built_settings());

// The file name a download is saved under: the URL's text after its last '/', every character
// other than [A-Za-z0-9._-] replaced by '-', "-._" stripped from both ends; "quorvane-{target}"
// when nothing is left.
std::string download_file_name(std::string_view url, std::string_view target);

// `label\nversion\ntarget\nsha256-lower-cased\n`, the text the publisher signs.
std::string signed_update_message(std::string_view label, std::string_view version, std::string_view target,
                                  std::string_view sha256);

// Checks `entry.signature` over the signed message with the pinned key: "invalid pinned update
// key", "update download is not signed", "invalid update signature", "update signature
// verification failed" (a key or signature of the wrong length included).
Result<void> verify_update_signature(const UpdateSettings& settings, std::string_view version,
                                     const CliUpdateDownload& entry);

// SHA-256 of the file against `expected` (either case, untrimmed): "failed to open {}", "failed to
// read {}", "checksum mismatch: expected {}, got {}".
Result<void> verify_file_sha256(const std::filesystem::path& path, std::string_view expected);

// "failed to stat {}", "download size mismatch: expected {}, got {}"; passes with no expectation.
Result<void> check_download_size(const std::filesystem::path& path, std::optional<uint64_t> expected);

// Installs the verified download over `executable`: a copy "{executable}.new" with the
// executable's mode, synced and hashed again against `sha256`, renamed over it. On any failure
// the copy goes and the executable stays as it was.
Result<void> replace_executable(const std::filesystem::path& executable, const std::filesystem::path& download,
                                std::string_view sha256);

// replace_executable on the running program (/proc/self/exe): "failed to locate current
// executable" when it cannot be found or was deleted since it started.
Result<void> replace_current_exe(const std::filesystem::path& download, std::string_view sha256);

}  // namespace qv::update
