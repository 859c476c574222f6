#pragma once
// All network access of the self-update runs the external `curl`:
//   curl --proto =https --fail --location --silent --show-error --max-time N --output X -- URL
// The URL is checked trimmed but handed to curl (and quoted in errors) as given. Blocking: call
// from a worker thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace qv::update {

// Time limits of the transfers, in seconds.
inline constexpr uint64_t kCommandManifestSeconds = 30;
inline constexpr uint64_t kBackgroundManifestSeconds = 2;
inline constexpr uint64_t kDownloadSeconds = 300;

// A manifest is a few kilobytes; a body past this is no manifest, and curl is stopped.
inline constexpr size_t kMaxManifestBytes = 1048576;
// curl's error output kept for the message; the rest is read and dropped.
inline constexpr size_t kMaxCurlStderrBytes = 65536;
// A build of this program is tens of MiB: no download goes past this, whatever size the manifest
// announces (that size is not signed), so no answer can fill the disk.
inline constexpr uint64_t kMaxDownloadBytes = 268435456;

// `output` is "-" (standard output) or a file. With `max_bytes`, "--max-filesize N" follows the
// time limit: curl refuses a body announced larger (a body of unannounced length is the caller's
// to cut). The environment is inherited.
platform::SpawnRequest curl_command(std::string_view url, uint64_t limit_seconds, std::string_view output,
                                    std::optional<uint64_t> max_bytes = std::nullopt);

// The body, untrimmed. "failed to run curl for {}", "curl failed for {}: {}" (curl's trimmed
// stderr, or "manifest larger than 1048576 bytes"), "manifest is not valid UTF-8". `cancelled`
// is asked every 20 ms; a cancelled fetch stops curl and fails with "update check cancelled".
Result<std::string> fetch_with_curl(std::string_view url, uint64_t limit_seconds,
                                    const std::function<bool()>& cancelled = {});

// Writes the body to `destination`, at most the smaller of `max_bytes` (the size the manifest
// announced) and kMaxDownloadBytes: curl is told the bound, and stopped as soon as more arrives.
// curl writes to us, not to the file, so nothing past the bound ever lands on disk. Its error line
// reaches the user (it shares our stderr). `cancelled` is asked every 20 ms; a cancelled download
// stops curl.
// "failed to run curl for {}", "failed to download {}" (with the reason as cause when it is ours).
Result<void> download_with_curl(std::string_view url, const std::filesystem::path& destination,
                                std::optional<uint64_t> max_bytes = std::nullopt,
                                const std::function<bool()>& cancelled = {});

}  // namespace qv::update
