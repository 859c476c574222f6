#pragma once
// The process-wide TLS preferences that every TLS client of the program uses (relay health
// check, secure WebSocket). Installed once at start-up; clients apply them to their context
// (OpenSSL: SSL_CTX_set_ciphersuites, SSL_CTX_set_cipher_list, SSL_CTX_set1_groups_list).
namespace qv {

struct TlsDefaults {
  // TLS 1.3 suites, in order of preference.
  const char* tls13_ciphersuites;
  // TLS 1.2 suites: ECDHE-ECDSA then ECDHE-RSA, each AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305.
  const char* tls12_cipher_list;
  // Key-exchange groups, in order of preference.
  const char* groups;
};

// Installs the defaults; a second call keeps the first installation.
void install_tls_defaults();
// The installed defaults (installing them when nobody has yet).
const TlsDefaults& tls_defaults();

}  // namespace qv
