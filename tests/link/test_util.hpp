/*
 * Holds one matched set of inputs for link tests together with the results expected from them, so
 * computed bytes can be checked against fixed text. Inputs come as byte arrays built anew on each
 * call, while results are kept as hex, so one side must be converted before comparing. Everything
 * is static, so no Fixture object is needed.
 */
#pragma once
#include "support/fs.hpp"
#include "support/hex.hpp"
#include <array>
#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::link::testing {

using qv::testing::counting_bytes;
using qv::testing::hex;
using qv::testing::TempDir;
using qv::testing::unhex;
using qv::testing::unhex_array;

// The fixed pairing every vector below is computed from.
struct Fixture {
  static constexpr std::string_view room = "room-ABCDEFGH_12";
  // Input and result constants belong together: changing a private value, the token or a salt
  // makes the hex values derived from it stale.
  static std::array<uint8_t, 32> cli_private() { return counting_bytes<32>(0x01); }
  static std::array<uint8_t, 32> app_private() { return counting_bytes<32>(0x21); }
  static std::array<uint8_t, 16> token() { return counting_bytes<16>(0xa0); }
  static std::array<uint8_t, 32> cli_salt() { return counting_bytes<32>(0x50); }
  static std::array<uint8_t, 32> app_salt() { return counting_bytes<32>(0x80); }
  // Each hex constant has 64 digits, which decode to 32 bytes.
  static constexpr std::string_view cli_public_hex = "07a37cbc142093c8b755dc1b10e86cb426374ad16aa853ed0bdfc0b2b86d1c7c";
  static constexpr std::string_view app_public_hex = "5869aff450549732cbaaed5e5df9b30a6da31cb0e5742bad5ad4a1a768f1a67b";
  static constexpr std::string_view admission_hex = "c94cc72b8fcc3cf0ece66af96e3bb43b0e1556c6993c4882e24a0f005523d0e6";
  static constexpr std::string_view cli_proof_hex = "6ffcc895e91808b375f72578baf8ffc64a83a0ef2b401f5f828b51ae968bb9ba";
  static constexpr std::string_view app_proof_hex = "977ffefbf4cdf97b1b96eaf2a63877a1a4198487ed61299950504804a3c2833e";
  static constexpr std::string_view shared_hex = "a84dc7c3c8f058b1b2dc4cd1e9b5dc0a7987f88b6a9564cde3391fc421159e77";
  static constexpr std::string_view cli_to_app_hex = "0af8a1e233c3f31e638619415f599cacff3e79e619392e307583e1d87a37612d";
  static constexpr std::string_view app_to_cli_hex = "37a8f73e73f04a813c9b02a0f82712f9d0f0f8a2989831c825534a7d679b6ee8";
};

}  // namespace qv::link::testing
