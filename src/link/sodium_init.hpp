#pragma once

namespace qv::link {

// Initialises libsodium once per process; every entry into the library goes through here.
void ensure_sodium();

}  // namespace qv::link
