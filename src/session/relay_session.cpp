/*
 * Completes the link and options with what a relay session needs, then hands them to the paired
 * session runner. The callable made here for the pairing flow builds fresh options on each call
 * and goes through the same path.
 */
#include "session/relay_session.hpp"

#include "link/relay_compat.hpp"
#include "link/relay_errors.hpp"
#include "session/process_stats.hpp"

namespace qv::session {

asio::awaitable<Result<platform::ExitStatus>> run_relay_session(link::PairedLink paired, RunnerOptions options) {
  paired.negotiate = link::negotiate_protocol;
  // From here on there is an observer, so the error callback, which shares its ownership, can
  // dereference it unchecked.
  std::shared_ptr<SessionObserver> observer = options.observer ? options.observer : std::make_shared<SessionObserver>();
  options.observer = observer;
  paired.report_relay_error = [observer](const proto::ErrorFrame& e) {
    link::report_relay_error(e.message, e.code, *observer);
  };
  if (!options.sample)
    options.sample = [](const std::string& name, std::optional<std::uint32_t> child) {
      return sample_process_stats(name, child);
    };
  // Taken out first: function arguments have no fixed order, so paired could already be moved
  // from.
  qv::LaunchTarget target = paired.target;
  auto r = co_await run_paired_session(std::move(target), std::move(paired), std::move(options));
  co_return r;
}

link::RelaySessionRunner relay_session_runner(std::shared_ptr<SessionObserver> observer, std::shared_ptr<GuiHost> gui) {
  return [observer, gui](link::PairedLink paired) -> asio::awaitable<Result<platform::ExitStatus>> {
    RunnerOptions options;
    if (observer) options.observer = observer;
    if (gui) options.gui = gui;
    auto r = co_await run_relay_session(std::move(paired), std::move(options));
    co_return r;
  };
}

}  // namespace qv::session
