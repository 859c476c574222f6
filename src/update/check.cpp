/*
 * Looks for a newer version on a detached thread and hands a notice, if there is one, to a
 * callback. The thread and the UpdateCheck handle share one state object, so either may go first.
 * The cancel flag stops the fetches, while the mutex settles whether a delivery happens before or
 * after a cancel.
 */
#include "update/check.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "update/curl.hpp"

namespace qv::update {

struct UpdateCheck::Shared {
  // Atomic because the fetches poll it without taking the mutex.
  std::atomic<bool> cancelled{false};
  std::mutex mu;  // held while delivering, so cancel() returns only after a delivery in progress
  std::function<void(const UpdateNotice&)> deliver;
};

Result<std::optional<UpdateNotice>> update_check_task(std::string_view first_url, const UpdateSettings& settings,
                                                      const std::function<bool()>& cancelled) {
  // Without a key no update could be installed: no fetch, no notice.
  if (!has_update_key(settings)) return std::optional<UpdateNotice>();
  auto check = [&](const std::string& body) {
    return check_for_update(body, settings.current_version, settings.target);
  };
  Result<std::optional<UpdateNotice>> provisional = std::optional<UpdateNotice>();
  if (auto body = fetch_with_curl(first_url, kBackgroundManifestSeconds, cancelled); body) {
    provisional = check(*body);
    if (provisional && *provisional) return provisional;
  } else {
    // Kept as the outcome to report if the fallback gives nothing readable.
    provisional = fail(std::move(body).error());
  }
  if (cancelled && cancelled()) return provisional;
  auto fallback = fetch_with_curl(settings.fallback_manifest_url, kBackgroundManifestSeconds, cancelled);
  if (!fallback) return provisional;
  auto second = check(*fallback);
  return second ? second : provisional;
}

UpdateCheck& UpdateCheck::operator=(UpdateCheck&& other) noexcept {
  if (this != &other) {
    // Ends the check held so far; otherwise its thread could still deliver after the handle had
    // moved on to another.
    cancel();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

void UpdateCheck::cancel() {
  if (!shared_) return;
  shared_->cancelled = true;
  // Declared outside the locked block, so the callback and what it captured are destroyed after
  // the mutex is released.
  std::function<void(const UpdateNotice&)> dropped;
  {
    std::lock_guard lock(shared_->mu);
    dropped = std::move(shared_->deliver);
  }
}

UpdateCheck spawn_update_check(std::function<void(const UpdateNotice&)> deliver, UpdateSettings settings) {
  auto shared = std::make_shared<UpdateCheck::Shared>();
  shared->deliver = std::move(deliver);
  try {
    std::thread([shared, settings = std::move(settings)] {
      auto cancelled = [&] { return shared->cancelled.load(); };
      auto result = update_check_task(settings.primary_manifest_url, settings, cancelled);
      if (!result || !*result) return;
      // The flag is tested again under the lock, which catches a cancel made after the fetch
      // ended. `deliver` must not cancel its own check: that would lock this mutex twice on one
      // thread.
      std::lock_guard lock(shared->mu);
      if (!shared->cancelled && shared->deliver) shared->deliver(**result);
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no check: the launcher simply shows no banner.
  }
  return UpdateCheck(std::move(shared));
}

}  // namespace qv::update
