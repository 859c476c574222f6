/*
 * Turns four random bytes from libsodium into a short id of digits and letters.
 */
#include "session/run_id.hpp"

#include <sodium.h>

namespace qv::session {

std::string random_run_id() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char b[4];
  randombytes_buf(b, sizeof b);
  std::string id;
  // The remainder is an index below 62, the alphabet's length: byte 200 gives 14, which is 'E'.
  for (unsigned char x : b) id += kAlphabet[x % 62];
  return id;
}

}  // namespace qv::session
