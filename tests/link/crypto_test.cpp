/*
 * Pins the pairing key agreement to fixed byte strings and checks how strict the base64url decoder
 * is. The key tests take token, room, keys, salts and expected hex from one shared Fixture, so a
 * change in how the inputs are hashed shows up as a mismatch. Proofs are first compared with
 * literals, then put through the verifier with one input altered at a time. Session keys are
 * likewise derived again with inputs moved between the sides and must come out different.
 */
#include "link/crypto.hpp"

#include <gtest/gtest.h>

#include "link/base64.hpp"
#include "link/test_util.hpp"

namespace qv::link {
namespace crypto_test {

using testing::Fixture;
using testing::hex;
using testing::unhex_array;

// Every literal below was computed independently (Python hashlib/hmac and the cryptography
// package's X25519) from the fixture's inputs.
TEST(KeyAgreement, FixedInputsGiveKnownProofsAndKeys) {
  auto token = Fixture::token();
  // Ties the fixture's private key to its public hex first; the proofs and derivations below rely
  // on the two belonging together.
  EXPECT_EQ(hex(x25519_public_key(Fixture::cli_private())), Fixture::cli_public_hex);
  Key32 cli_pub = unhex_array<32>(Fixture::cli_public_hex);
  Key32 app_pub = unhex_array<32>(Fixture::app_public_hex);

  EXPECT_EQ(hex(relay_admission_proof(token, Fixture::room)), Fixture::admission_hex);
  // Unlike the admission proof, which takes only token and room, this one also covers the role and
  // that side's own public key and salt.
  EXPECT_EQ(hex(pairing_token_proof(token, Fixture::room, kRoleCli, cli_pub, Fixture::cli_salt())),
            Fixture::cli_proof_hex);
  EXPECT_EQ(hex(pairing_token_proof(token, Fixture::room, kRoleApp, app_pub, Fixture::app_salt())),
            Fixture::app_proof_hex);
  EXPECT_EQ(hex(x25519(Fixture::cli_private(), app_pub)), Fixture::shared_hex);

  // The token goes in here as its SHA-256 digest, while the proofs above take the raw token.
  SessionKeys keys = derive_session_keys(Fixture::room, Fixture::cli_private(), cli_pub, app_pub, sha256_digest(token),
                                         Fixture::cli_salt(), Fixture::app_salt());
  EXPECT_EQ(hex(keys.cli_to_app()), Fixture::cli_to_app_hex);
  EXPECT_EQ(hex(keys.app_to_cli()), Fixture::app_to_cli_hex);
}

// Eighty bytes exceed SHA-256's 64-byte block, so HMAC hashes the key down before using it, a path
// the 16-byte fixture token never takes.
TEST(KeyAgreement, EmptyRoomAndLongTokenFollowTheLayout) {
  // HMAC-SHA256(key = 0x00 * 80, "quorvane/v1relay-admission" || 00000000), from Python.
  std::vector<uint8_t> long_token(80, 0);
  EXPECT_EQ(hex(relay_admission_proof(long_token, "")),
            "94193ddd11d776a811946b7397dbcd79f209bb1e5507e6247930c03156f4b479");
}

TEST(KeyAgreement, ProofVerificationRejectsAnyChange) {
  auto token = Fixture::token();
  Key32 app_pub = unhex_array<32>(Fixture::app_public_hex);
  Digest proof = unhex_array<32>(Fixture::app_proof_hex);
  // The unchanged proof has to pass first, otherwise the refusals below would show nothing.
  EXPECT_TRUE(verify_pairing_token_proof(token, Fixture::room, kRoleApp, app_pub, Fixture::app_salt(), proof));
  // The same proof never verifies for the other role.
  EXPECT_FALSE(verify_pairing_token_proof(token, Fixture::room, kRoleCli, app_pub, Fixture::app_salt(), proof));
  // The first and last of the 32 bytes are each altered by one bit, so a comparison that leaves
  // out either end is caught.
  for (size_t i : {size_t{0}, size_t{31}}) {
    Digest bad = proof;
    bad[i] ^= 1;
    EXPECT_FALSE(verify_pairing_token_proof(token, Fixture::room, kRoleApp, app_pub, Fixture::app_salt(), bad)) << i;
  }
  EXPECT_FALSE(verify_pairing_token_proof(token, Fixture::room, kRoleApp, app_pub, Fixture::cli_salt(), proof));
}

TEST(KeyAgreement, LowOrderPoints) {
  const char* small_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      // X25519 ignores the top bit, so these are the zero and one points again.
      "0000000000000000000000000000000000000000000000000000000000000080",
      "0100000000000000000000000000000000000000000000000000000000000080",
  };
  for (const char* p : small_order) EXPECT_TRUE(is_low_order_point(unhex_array<32>(p))) << p;
  EXPECT_FALSE(is_low_order_point(unhex_array<32>(Fixture::app_public_hex)));
  // Freshly generated keys guard against a check that refuses ordinary points too.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(is_low_order_point(generate_key_pair().public_key));
  // Derivation itself does not refuse a zero secret: the caller checks the key first.
  EXPECT_EQ(hex(x25519(Fixture::cli_private(), Key32{})), std::string(64, '0'));
}

TEST(KeyAgreement, KeysDependOnWhichSideEachValueComesFrom) {
  Key32 cli_pub = unhex_array<32>(Fixture::cli_public_hex);
  Key32 app_pub = unhex_array<32>(Fixture::app_public_hex);
  Digest th = sha256_digest(Fixture::token());
  SessionKeys base = derive_session_keys(Fixture::room, Fixture::cli_private(), cli_pub, app_pub, th,
                                         Fixture::cli_salt(), Fixture::app_salt());
  // Each direction has its own key, so the two must differ even within one derivation.
  EXPECT_NE(base.cli_to_app(), base.app_to_cli());
  // Only the salts trade places; the keys and the token digest stay as in the base, so any
  // difference comes from the salt order.
  SessionKeys salts_swapped = derive_session_keys(Fixture::room, Fixture::cli_private(), cli_pub, app_pub, th,
                                                  Fixture::app_salt(), Fixture::cli_salt());
  // Swapping the two public keys keeps the shared secret but changes the salt.
  SessionKeys keys_swapped = derive_session_keys(Fixture::room, Fixture::cli_private(), app_pub, app_pub, th,
                                                 Fixture::cli_salt(), Fixture::app_salt());
  EXPECT_NE(base, salts_swapped);
  EXPECT_NE(base, keys_swapped);
}

TEST(Base64Url, RoundTripAndStrictDecoding) {
  auto token = Fixture::token();
  std::string text = base64url_encode(token);
  // Sixteen bytes are 128 bits: 21 characters carry 126, and the 22nd holds the last two, binary
  // 11, followed by four zero bits, giving 110000 or `w`. No padding is added.
  EXPECT_EQ(text, "oKGio6SlpqeoqaqrrK2urw");
  auto back = base64url_decode(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::vector<uint8_t>(token.begin(), token.end()), *back);

  // Strictness keeps one text per value: `x` is 110001, so a lenient decoder would drop the extra
  // bit and return the same bytes as for `w`.
  const char* refused[] = {
      "oKGio6SlpqeoqaqrrK2urw==",  // padding
      "oKGio6SlpqeoqaqrrK2urw!",   // trailing garbage
      "oKGio6SlpqeoqaqrrK2urx",    // non-zero unused bits
      "oKGio6SlpqeoqaqrrK2ur",     // 21 characters cannot end a byte
      "oKGio6Sl+qeoqaqrrK2urw",    // standard alphabet
      "oKGio6Sl/qeoqaqrrK2urw",    "oKGio6Sl qeoqaqrrK2urw",
      "oKGio6Sl\xffqeoqaqrrK2urw",  // any byte from 0x80 up (libsodium 1.0.18 takes it for a digit)
      "oKGio6Sl\x80qeoqaqrrK2urw",
  };
  for (const char* t : refused) EXPECT_FALSE(base64url_decode(t).ok()) << t;
  // Empty text is valid input, not an error.
  EXPECT_TRUE(base64url_decode("").ok());
}

}  // namespace crypto_test
}  // namespace qv::link
