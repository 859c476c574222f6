#pragma once
// The standard descriptors the process was started with.

namespace qv::platform {

// Holds each of the standard descriptors 0, 1 and 2 that the process was started without with
// /dev/null opened read-only. Otherwise the next file the program opens takes the number: a closed
// output would then write into it (an eventfd, a log) and report success, and a closed input would
// be read as the keyboard. Now a write to a closed output fails (EBADF) as it would have, and a
// closed input reads as empty. First thing in main, before anything is opened.
void hold_closed_standard_descriptors();

}  // namespace qv::platform
