/*
 * Cuts the name before the call, because pthread_setname_np refuses a longer one outright.
 */
#include "platform/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace qv::platform {

bool name_current_thread(std::string_view name) {
  std::string cut(name.substr(0, kThreadNameMax));
  return ::pthread_setname_np(::pthread_self(), cut.c_str()) == 0;
}

}  // namespace qv::platform
