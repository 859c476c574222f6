// The JSON stores as a user, a sync tool or a cloned project may leave them: config.json,
// recent.json and a pairing session file. What parses must serialise, and what is written
// must read back the same.
#include <fuzzer/FuzzedDataProvider.h>

#include "app/config_store.hpp"
#include "app/recent_store.hpp"
#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "link/session_file.hpp"

namespace {

using namespace qv;

void config(std::string_view text) {
  if (!is_valid_utf8(text)) return;  // the loader refuses it before parsing
  auto cfg = app::parse_config(text);
  if (!cfg) return;
  auto written = app::serialize_config(*cfg);
  if (!written) return;  // e.g. favourites that are not UTF-8 cannot be written as JSON
  auto again = app::parse_config(*written);
  QV_FUZZ_CHECK(again.ok() && *again == *cfg, "config.json reads back as written");
}

void recent(std::string_view text) {
  auto records = app::parse_recent_store(text);
  if (!records) return;
  auto written = app::serialize_recent_store(*records);
  if (!written) return;
  auto again = app::parse_recent_store(*written);
  QV_FUZZ_CHECK(again.ok() && *again == *records, "recent.json reads back as written");
  (void)app::print_recent_sessions(*records, UiLanguage::English);
}

void session(std::string_view text) {
  auto loaded = link::parse_pairing_session(text, "session_shell.json");
  if (!loaded || !*loaded) return;
  auto again = link::parse_pairing_session(link::encode_pairing_session(**loaded), "session_shell.json");
  QV_FUZZ_CHECK(again.ok() && again->has_value() && **again == **loaded, "a session file reads back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int which = in.ConsumeIntegralInRange<int>(0, 2);
  const std::string text = in.ConsumeRemainingBytesAsString();
  switch (which) {
    case 0: config(text); break;
    case 1: recent(text); break;
    default: session(text); break;
  }
  return 0;
}
