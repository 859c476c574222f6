// The update manifest as any host (or anyone between) may serve it: the reader, the checks
// and the version order must hold up, the update decision must agree with the reader, a
// download's file name stays one plain name, and no signature verifies without the key's owner.
#include <compare>

#include "fuzz_check.hpp"
#include "update/command.hpp"
#include "update/manifest.hpp"

namespace {

std::strong_ordering reversed(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::update;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = read_update_manifest(text);
  auto notice = check_for_update(text, "0.1.6", "x86_64-unknown-linux-gnu");
  if (!manifest) {
    QV_FUZZ_CHECK(!notice, "what the reader refuses offers no update");
    return 0;
  }
  const bool checked = check_update_manifest(*manifest).ok();
  QV_FUZZ_CHECK(notice.ok() == checked, "the update decision fails exactly when the checks do");

  // The version order: each text equals itself, and swapping the sides reverses the answer.
  const std::string& latest = manifest->latest_version;
  const std::string other = manifest->min_supported_version.value_or(manifest->app);
  QV_FUZZ_CHECK(compare_versions(latest, latest) == std::strong_ordering::equal, "a version equals itself");
  QV_FUZZ_CHECK(compare_versions(latest, other) == reversed(compare_versions(other, latest)),
                "the version order is antisymmetric");
  if (notice.ok() && *notice) {
    QV_FUZZ_CHECK(compare_versions((*notice)->latest_version, "0.1.6") == std::strong_ordering::greater,
                  "an offered version is newer");
  }
  UpdateSettings settings = built_settings();
  settings.pinned_key = "Z+vuPX57YM/PcInLfIb5qvnXxVCUbEJza52q5WxJiJw=";  // the tests' key: no one here signs
  for (const auto& d : manifest->downloads) {
    (void)is_official_manifest_url(d.url, "https://updates.example.test/m.json", d.url);
    (void)is_self_replaceable_download(d.target, d.kind);
    const std::string name = download_file_name(d.url, "x86_64-unknown-linux-gnu");
    QV_FUZZ_CHECK(!name.empty() && name != "." && name != "..", "a download has a file name");
    for (char c : name) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_';
      QV_FUZZ_CHECK(plain, "a download's file name holds only letters, digits, '-', '.' and '_'");
    }
    QV_FUZZ_CHECK(!verify_update_signature(settings, latest, d).ok(), "no signature verifies without the key");
  }
  return 0;
}
