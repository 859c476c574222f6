/*
 * Gives output and input their own secure session, made from the same room and keys, each behind
 * its own mutex, beside a locked copy of the keys.
 */
#include "session/shared_state.hpp"

namespace qv::session {

SharedSecure make_shared_secure(const std::string& room_id, const link::SessionKeys& keys) {
  SharedSecure s;
  s.output = std::make_shared<Locked<link::SecureSession>>();
  s.output->value = link::new_secure_session(room_id, keys);
  s.input = std::make_shared<Locked<link::SecureSession>>();
  s.input->value = link::new_secure_session(room_id, keys);
  s.keys = std::make_shared<Locked<link::SessionKeys>>();
  s.keys->value = keys;
  return s;
}

}  // namespace qv::session
