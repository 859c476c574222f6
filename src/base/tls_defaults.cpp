/*
 * Publishes one constant table through an atomic pointer that leaves null once and never returns
 * to it.
 */
#include "base/tls_defaults.hpp"

#include <atomic>

namespace qv {

namespace {

constexpr TlsDefaults kDefaults{
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
    "X25519:P-256:P-384",
};

std::atomic<const TlsDefaults*> g_installed{nullptr};

}  // namespace

void install_tls_defaults() {
  const TlsDefaults* expected = nullptr;
  // Changes nothing when the pointer is already set.
  g_installed.compare_exchange_strong(expected, &kDefaults);
}

const TlsDefaults& tls_defaults() {
  // Guarantees that the load below is not null, whatever ran before.
  install_tls_defaults();
  return *g_installed.load();
}

}  // namespace qv
