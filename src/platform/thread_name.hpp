#pragma once
// Names the calling thread as tools like ps and top show it.
#include <cstddef>
#include <string_view>

namespace qv::platform {

// The kernel keeps at most this many bytes of a thread's name (16 with the terminating NUL).
inline constexpr std::size_t kThreadNameMax = 15;

// Longer names are cut to kThreadNameMax bytes. False when the system refused the name; the
// thread runs on either way.
bool name_current_thread(std::string_view name);

}  // namespace qv::platform
