#pragma once

namespace qv::session {

// The controls the input and output filters look for, stated once so that the filters can share a
// unity batch.
inline constexpr char kEsc = '\x1b';
inline constexpr char kBel = '\x07';

}  // namespace qv::session
