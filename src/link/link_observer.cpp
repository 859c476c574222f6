/*
 * Maps a link state to its log word; a value outside the enumerators falls through to
 * "disconnected".
 */
#include "link/link_observer.hpp"

namespace qv::link {

std::string_view link_state_word(LinkState state) {
  switch (state) {
    case LinkState::Disconnected: return "disconnected";
    case LinkState::Syncing: return "syncing";
    case LinkState::Live: return "live";
  }
  return "disconnected";
}

}  // namespace qv::link
