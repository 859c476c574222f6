#include "update/curl.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "platform/piped_process.hpp"
#include "update/manifest.hpp"

namespace qv::update {

namespace {

Error run_error(std::string_view url, const platform::ProcessError& e) {
  return Error(e.error).context(fmt::format("failed to run curl for {}", url));
}

}  // namespace

platform::SpawnRequest curl_command(std::string_view url, uint64_t limit_seconds, std::string_view output) {
  return platform::SpawnRequest{"curl",
                                {"--proto", "=https", "--fail", "--location", "--silent", "--show-error", "--max-time",
                                 std::to_string(limit_seconds), "--output", std::string(output), "--", std::string(url)},
                                std::nullopt,
                                platform::current_environment()};
}

Result<std::string> fetch_with_curl(std::string_view url, uint64_t limit_seconds, const std::function<bool()>& cancelled) {
  if (auto problem = update_url_problem(url)) return fail(std::move(*problem));
  platform::PipedRunOptions options;
  options.stdout_cap = kMaxManifestBytes;
  options.stderr_cap = kMaxCurlStderrBytes;
  options.stop_past_cap = true;
  options.cancelled = cancelled;
  options.new_session = false;  // curl never prompts; in our group, Ctrl-C or a closed terminal ends it with us
  auto run = platform::run_piped(curl_command(url, limit_seconds, "-"), options);
  if (!run) return fail(run_error(url, run.error()));
  if (run->end == platform::PipedRun::End::Cancelled) return fail("update check cancelled");
  if (run->out && run->out->exceeded) {
    return fail(fmt::format("curl failed for {}: manifest larger than {} bytes", url, kMaxManifestBytes));
  }
  if (!run->status.success() || !run->out) {
    std::string err = run->err ? to_utf8_lossy(run->err->bytes) : std::string();
    return fail(fmt::format("curl failed for {}: {}", url, trim_unicode_white_space(err)));
  }
  std::string body = std::move(run->out->bytes);
  if (auto fault = check_utf8(body)) return fail(Error(fault->describe()).context("manifest is not valid UTF-8"));
  return body;
}

Result<void> download_with_curl(std::string_view url, const std::filesystem::path& destination) {
  if (auto problem = update_url_problem(url)) return fail(std::move(*problem));
  platform::PipedRunOptions options;
  options.stdout_mode = platform::ChildOutput::Inherit;
  options.stderr_mode = platform::ChildOutput::Inherit;
  options.new_session = false;
  auto run = platform::run_piped(curl_command(url, kDownloadSeconds, destination.string()), options);
  if (!run) return fail(run_error(url, run.error()));
  if (!run->status.success()) return fail(fmt::format("failed to download {}", url));
  return {};
}

}  // namespace qv::update
