#pragma once
// A terminal's run id (`terminal_run_id`): four random letters and digits.
#include <string>

namespace qv::session {

std::string random_run_id();

}  // namespace qv::session
