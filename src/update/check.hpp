#pragma once
// The launcher's background update check: the primary manifest, then the fallback one whenever no
// notice came, 2 s per fetch, no download, silent on every failure.
//
//   auto check = update::spawn_update_check([&](const update::UpdateNotice& n) { post_to_ui(n); });
//   ...  // dropping `check` (or check.cancel()) ends it without waiting
//
// Threading: the fetches run on a detached thread of their own; `deliver` is called on that thread,
// at most once, and never after cancel() (or the destructor) has returned. Cancelling never waits
// for curl: a running curl is stopped by the check's own thread within ~20 ms, so the check never
// delays the program's exit.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "update/manifest.hpp"
#include "update/settings.hpp"

namespace qv::update {

// Blocking: `first_url`, then the fallback unless the first gave a notice. The fallback's answer
// (notice or nothing) wins when it could be read; otherwise the first outcome stands. A build
// without an update key fetches nothing and has no notice.
Result<std::optional<UpdateNotice>> update_check_task(std::string_view first_url, const UpdateSettings& settings,
                                                      const std::function<bool()>& cancelled = {});

class UpdateCheck {
 public:
  struct Shared;
  UpdateCheck() = default;
  explicit UpdateCheck(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  UpdateCheck(UpdateCheck&&) noexcept = default;
  UpdateCheck& operator=(UpdateCheck&& other) noexcept;
  UpdateCheck(const UpdateCheck&) = delete;
  UpdateCheck& operator=(const UpdateCheck&) = delete;
  ~UpdateCheck() { cancel(); }

  // No notice is delivered once this returns; a running fetch is stopped shortly after.
  void cancel();

 private:
  std::shared_ptr<Shared> shared_;
};

UpdateCheck spawn_update_check(std::function<void(const UpdateNotice&)> deliver,
                               UpdateSettings settings = built_settings());

}  // namespace qv::update
