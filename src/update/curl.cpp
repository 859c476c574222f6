/*
 * Builds one curl command line and runs it in two ways: a small text body collected in memory
 * under a cap, and a large body streamed through a sink into a file. Both check the URL before
 * starting anything and have curl write to standard output, so the byte limits are enforced here
 * while data arrives. Afterwards a run cut short here is told apart before the exit status is
 * looked at, so it is reported with its own reason.
 */
#include "update/curl.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "platform/fd.hpp"
#include "platform/piped_process.hpp"
#include "update/manifest.hpp"

namespace qv::update {

namespace {

Error run_error(std::string_view url, const platform::ProcessError& e) {
  return Error(e.error).context(fmt::format("failed to run curl for {}", url));
}

}  // namespace

platform::SpawnRequest curl_command(std::string_view url, uint64_t limit_seconds, std::string_view output,
                                    std::optional<uint64_t> max_bytes) {
  // "=https" allows that scheme alone, for redirects followed by --location too. --fail turns an
  // HTTP error status into a failed exit, so an error page is not taken for the body.
  std::vector<std::string> args{"--proto",  "=https",       "--fail",     "--location",
                                "--silent", "--show-error", "--max-time", std::to_string(limit_seconds)};
  if (max_bytes) {
    args.emplace_back("--max-filesize");
    args.push_back(std::to_string(*max_bytes));
  }
  // The "--" ends option parsing, so what follows is read as a URL whatever it begins with.
  for (std::string_view a : {std::string_view("--output"), output, std::string_view("--"), url}) args.emplace_back(a);
  return platform::SpawnRequest{"curl", std::move(args), std::nullopt, platform::current_environment()};
}

Result<std::string> fetch_with_curl(std::string_view url, uint64_t limit_seconds,
                                    const std::function<bool()>& cancelled) {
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
  // Tested before the status, which would otherwise give a general failure without the reason.
  if (run->out && run->out->exceeded) {
    return fail(fmt::format("curl failed for {}: manifest larger than {} bytes", url, kMaxManifestBytes));
  }
  if (!run->status.success() || !run->out) {
    std::string err = run->err ? to_utf8_lossy(run->err->bytes) : std::string();
    return fail(fmt::format("curl failed for {}: {}", url, trim_unicode_white_space(err)));
  }
  std::string body = std::move(run->out->bytes);
  // Error output is repaired for display, but a faulty body is refused: replacement characters
  // would change what gets parsed.
  if (auto fault = check_utf8(body)) return fail(Error(fault->describe()).context("manifest is not valid UTF-8"));
  return body;
}

Result<void> download_with_curl(std::string_view url, const std::filesystem::path& destination,
                                std::optional<uint64_t> max_bytes, const std::function<bool()>& cancelled) {
  if (auto problem = update_url_problem(url)) return fail(std::move(*problem));
  const std::string failed = fmt::format("failed to download {}", url);
  const uint64_t limit = std::min(max_bytes.value_or(kMaxDownloadBytes), kMaxDownloadBytes);
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; O_CLOEXEC
  // keeps the descriptor out of curl.
  platform::Fd file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) return fail(Error(describe_os_error(errno)).context(failed));
  uint64_t written = 0;
  bool too_large = false;
  int write_error = 0;
  platform::PipedRunOptions options;
  options.stderr_mode = platform::ChildOutput::Inherit;
  options.stdout_sink = [&](std::string_view bytes) {
    // written never passes limit, so the subtraction cannot wrap. With a limit of 100 and 90
    // written, a chunk of 10 is stored; a chunk of 11 stops the run and none of it is written.
    if (bytes.size() > limit - written) {
      too_large = true;
      return false;
    }
    if (int err = platform::write_all(file.get(), bytes.data(), bytes.size()); err != 0) {
      write_error = err;
      return false;
    }
    written += bytes.size();
    return true;
  };
  options.stop_past_cap = true;
  options.cancelled = cancelled;
  options.new_session = false;  // in our group, Ctrl-C or a closed terminal ends it with us
  auto run = platform::run_piped(curl_command(url, kDownloadSeconds, "-", limit), options);
  if (!run) return fail(run_error(url, run.error()));
  if (too_large) return fail(Error(fmt::format("more than {} bytes arrived", limit)).context(failed));
  if (write_error != 0) return fail(Error(describe_os_error(write_error)).context(failed));
  if (run->end == platform::PipedRun::End::Cancelled) return fail(Error("download stopped").context(failed));
  if (!run->status.success()) return fail(failed);
  return {};
}

}  // namespace qv::update
