#pragma once
// The GUI host's state stream of this test process. The process keeps one stream for its whole
// life, bound to the first host and token it was given and numbering its revisions from 1, so
// every test that reports to a host uses this one, with these variables. The host outlives the
// tests: a repeated run (gtest's --gtest_repeat) finds it again and reads the revisions that
// follow.
#include <functional>
#include <map>
#include <string>

#include "support/line_host.hpp"

namespace qv::app::testing {

inline qv::testing::LineHost& state_host() {
  static qv::testing::LineHost host;
  return host;
}

// Bridge on, the host's address and the token "a\"b".
inline std::map<std::string, std::string, std::less<>> state_host_vars() {
  return {{"QUORVANE_GUI_BRIDGE", "1"},
          {"QUORVANE_GUI_STATE_ADDR", state_host().addr()},
          {"QUORVANE_GUI_STATE_TOKEN", "a\"b"}};
}

}  // namespace qv::app::testing
