#include "launcher/update_feed.hpp"

#include <utility>

namespace qv::launcher {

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
