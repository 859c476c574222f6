/*
 * Switches the calling thread alone to a UTF-8 character type and puts its earlier locale back
 * before freeing the one made here.
 */
#include "platform/thread_locale.hpp"

#include <locale.h>

namespace qv::platform {

ScopedUtf8Ctype::ScopedUtf8Ctype() {
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return;
  locale_ = loc;
  previous_ = ::uselocale(loc);
}

ScopedUtf8Ctype::~ScopedUtf8Ctype() {
  if (!locale_) return;
  ::uselocale(static_cast<locale_t>(previous_));
  ::freelocale(static_cast<locale_t>(locale_));
}

}  // namespace qv::platform
