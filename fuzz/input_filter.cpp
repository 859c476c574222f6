// The local terminal's input through the console input filter, in reads arriving at chosen
// times: it only ever removes bytes, and what it holds back stays bounded.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_check.hpp"
#include "session/input_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qv::session;
  FuzzedDataProvider in(data, size);
  ConsoleInputFilter filter;
  InputClock::time_point now{};
  size_t fed = 0;
  size_t kept = 0;
  while (in.remaining_bytes() > 0) {
    now += std::chrono::milliseconds(in.ConsumeIntegralInRange<int>(0, 400));
    if (in.ConsumeIntegralInRange<int>(0, 4) == 0) {
      kept += flush_console_input(filter, now).kept.size();
    } else {
      const std::string bytes = in.ConsumeRandomLengthString(4096);
      fed += bytes.size();
      kept += filter_console_input(filter, bytes, now).kept.size();
    }
    QV_FUZZ_CHECK(kept + filter.carry.size() <= fed, "the filter never adds bytes");
    QV_FUZZ_CHECK(filter.carry.size() <= kHeldSequenceMaxBytes + 4096, "held bytes stay bounded");
    QV_FUZZ_CHECK(filter.carry.empty() == !filter_deadline(filter).has_value(), "held bytes have a deadline");
  }
  return 0;
}
