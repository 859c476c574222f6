#pragma once
// The update banner's source: a background check started once per process that hands over at
// most one notice, from another thread, without ever holding up the launcher.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "update/manifest.hpp"

namespace qv::launcher {

using update::UpdateNotice;

// Starts a check that calls `deliver` at most once, on any thread; the returned handle stops it
// when dropped, without waiting for it.
using UpdateCheckStarter = std::function<std::shared_ptr<void>(std::function<void(const UpdateNotice&)> deliver)>;

// The self-update's background check (the build's manifest URLs, 2 s per fetch, silent).
UpdateCheckStarter background_update_check();

// The launcher's end of the check. Thread-safe.
class UpdateReceiver {
 public:
  UpdateReceiver() = default;
  explicit UpdateReceiver(const UpdateCheckStarter& start);
  // The notice once it has arrived (taken once).
  std::optional<UpdateNotice> try_receive();

 private:
  struct Mailbox {
    std::mutex mu;
    std::optional<UpdateNotice> notice;
  };
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  std::shared_ptr<void> check_;
};

// Pending until the notice came, then known for the rest of the process.
struct UpdateState {
  std::optional<UpdateNotice> known;
};

}  // namespace qv::launcher
