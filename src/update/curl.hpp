#pragma once
// All network access of the self-update runs the external `curl`:
//   curl --proto =https --fail --location --silent --show-error --max-time N --output X -- URL
// The URL is checked trimmed but handed to curl (and quoted in errors) as given. Blocking: call
// from a worker thread.
#include <cstdint>
#include <filesystem>
#include <functional>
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

// `output` is "-" (standard output) or the destination file. The environment is inherited.
platform::SpawnRequest curl_command(std::string_view url, uint64_t limit_seconds, std::string_view output);

// The body, untrimmed. "failed to run curl for {}", "curl failed for {}: {}" (curl's trimmed
// stderr, or "manifest larger than 1048576 bytes"), "manifest is not valid UTF-8". `cancelled`
// is asked every 20 ms; a cancelled fetch stops curl and fails with "update check cancelled".
Result<std::string> fetch_with_curl(std::string_view url, uint64_t limit_seconds,
                                    const std::function<bool()>& cancelled = {});

// Writes the body to `destination` (curl shares our output, so its error line reaches the user).
// "failed to run curl for {}", "failed to download {}".
Result<void> download_with_curl(std::string_view url, const std::filesystem::path& destination);

}  // namespace qv::update
