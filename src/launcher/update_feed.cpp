#include "launcher/update_feed.hpp"

#include <utility>

#include "update/check.hpp"

namespace qv::launcher {

UpdateCheckStarter background_update_check() {
  return [](std::function<void(const UpdateNotice&)> deliver) -> std::shared_ptr<void> {
    return std::make_shared<update::UpdateCheck>(update::spawn_update_check(std::move(deliver)));
  };
}

UpdateReceiver::UpdateReceiver(const UpdateCheckStarter& start) {
  if (!start) return;
  // The check holds the mailbox, not the receiver: a late notice lands in a box nobody reads.
  check_ = start([box = mailbox_](const UpdateNotice& notice) {
    std::lock_guard lock(box->mu);
    if (!box->notice) box->notice = notice;
  });
}

std::optional<UpdateNotice> UpdateReceiver::try_receive() {
  std::lock_guard lock(mailbox_->mu);
  return std::exchange(mailbox_->notice, std::nullopt);
}

}  // namespace qv::launcher
