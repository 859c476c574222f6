#pragma once
// Fixtures of the self-update tests: the throwaway signing key, signed manifests, a fake `curl`
// first on PATH that logs its argv and answers from scripted replies, and environment overrides.
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fs.hpp"
#include "support/hex.hpp"
#include "update/settings.hpp"

namespace qv::update::testing {

namespace fs = std::filesystem;
using qv::testing::read_file;
using qv::testing::TempDir;
using qv::testing::write_file;

// Throwaway key for tests only. Its public half is test-update-key.pub beside this file, which
// scripts/test builds into the test build's `quorvane` (QUORVANE_UPDATE_PUBLIC_KEY).
inline constexpr std::string_view kTestKeySeedHex = "06201bcd7a7d364ced940649f74653fbb5fc24a3b63179e2d98d0c1bf5808730";
inline constexpr std::string_view kTestPublicKey = "z+vuPX57YM/PcInLfIb5qvnXxVCUbEJza52q5WxJiJw=";

inline std::string base64(const unsigned char* data, size_t len) {
  std::string out(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return qv::testing::hex(std::span<const uint8_t>(d, sizeof d));
}

// The detached signature of `message` by the test key, in padded base64.
inline std::string sign_text(std::string_view message) {
  if (sodium_init() < 0) std::abort();
  auto seed = qv::testing::unhex(kTestKeySeedHex);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
  return base64(sig, sizeof sig);
}

// Exactly the bytes the publisher signs, written out here rather than taken from the code.
inline std::string sign_release(std::string_view label, std::string_view version, std::string_view target,
                                std::string_view sha256_lower) {
  return sign_text(fmt::format("{}\n{}\n{}\n{}\n", label, version, target, sha256_lower));
}

// The build's settings with the test key, so in-process tests never depend on how the build was
// configured.
inline UpdateSettings test_settings() {
  UpdateSettings s = built_settings();
  s.pinned_key = std::string(kTestPublicKey);
  return s;
}

// One download entry of a manifest, as JSON members.
struct Entry {
  std::string target;
  std::string url;
  std::string sha256;
  std::optional<std::string> kind;
  std::optional<uint64_t> size;
  std::optional<std::string> signature;

  std::string json() const {
    std::string out = fmt::format(R"({{"target":"{}","url":"{}","sha256":"{}")", target, url, sha256);
    if (kind) out += fmt::format(R"(,"kind":"{}")", *kind);
    if (size) out += fmt::format(R"(,"size_bytes":{})", *size);
    if (signature) out += fmt::format(R"(,"signature":"{}")", *signature);
    return out + "}";
  }
};

// A correctly signed entry for `bytes` served at `url`.
inline Entry signed_entry(const UpdateSettings& s, std::string_view version, std::string_view url,
                          std::string_view bytes) {
  std::string sha = sha256_hex(bytes);
  return Entry{s.target,     std::string(url), sha,
               std::nullopt, bytes.size(),     sign_release(s.signature_label, version, s.target, sha)};
}

inline std::string manifest_json(std::string_view version, const std::vector<Entry>& entries,
                                 std::string_view extra = "") {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e.json();
  return fmt::format(R"({{"schema":1,"app":"quorvane","platform":"cli","latest_version":"{}"{},"downloads":[{}]}})",
                     version, extra, list);
}

// Sets an environment variable for the scope of the object.
class EnvOverride {
 public:
  EnvOverride(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A `curl` first on PATH (and under QV_FAKE_CURL_DIR for children that get our environment). It
// logs each argv and answers by URL from replies set with reply(); an unknown URL fails like an
// unreachable host (exit 6).
class FakeCurl {
 public:
  FakeCurl()
      : path_("PATH", (dir_.path() / "bin").string() + ":" +
                          std::string(::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin")),
        dir_env_("QV_FAKE_CURL_DIR", dir_.path().string()) {
    write_file(dir_.path() / "bin" / "curl", R"SH(#!/bin/sh
d="$QV_FAKE_CURL_DIR"
{ for a in "$@"; do printf '%s\n' "$a"; done; printf '%s\n' '--call-end--'; } >> "$d/calls"
out=-; url=; prev=
for a in "$@"; do [ "$prev" = "--output" ] && out=$a; prev=$a; url=$a; done
r="$d/replies/$(printf '%s' "$url" | sha256sum | cut -c1-64)"
if [ ! -e "$r.exit" ]; then echo "curl: (6) Could not resolve host: fake" >&2; exit 6; fi
echo $$ > "$r.pid"
[ -e "$r.sleep" ] && sleep "$(cat "$r.sleep")"
if [ -e "$r.body" ]; then if [ "$out" = - ]; then cat "$r.body"; else cat "$r.body" > "$out"; fi; fi
[ -e "$r.stderr" ] && cat "$r.stderr" >&2
exit "$(cat "$r.exit")"
)SH");
    fs::permissions(dir_.path() / "bin" / "curl", fs::perms::owner_all);
    fs::create_directories(dir_.path() / "replies");
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path bin() const { return dir_.path() / "bin"; }

  // `body` goes to stdout or into the --output file; `err` to stderr; then exit `code`.
  void reply(std::string_view url, std::string_view body, int code = 0, std::string_view err = "",
             std::optional<int> sleep_seconds = std::nullopt) const {
    fs::path r = reply_base(url);
    write_file(fs::path(r.string() + ".body"), std::string(body));
    write_file(fs::path(r.string() + ".stderr"), std::string(err));
    if (sleep_seconds) write_file(fs::path(r.string() + ".sleep"), std::to_string(*sleep_seconds));
    write_file(fs::path(r.string() + ".exit"), std::to_string(code));
  }

  // The pid of the last curl that answered `url`, once it has started.
  std::optional<int> pid_for(std::string_view url, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    fs::path p(reply_base(url).string() + ".pid");
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      std::string text = read_file(p);
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
    }
    return std::nullopt;
  }

  // Every call's arguments, without the program name.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out(1);
    std::string text = read_file(dir_.path() / "calls");
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      pos = nl == std::string::npos ? text.size() : nl + 1;
      if (line == "--call-end--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }

  // The URL of each call (its last argument).
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.empty() ? "" : c.back());
    return out;
  }

 private:
  fs::path reply_base(std::string_view url) const { return dir_.path() / "replies" / sha256_hex(url); }

  TempDir dir_;
  EnvOverride path_;
  EnvOverride dir_env_;
};

}  // namespace qv::update::testing
