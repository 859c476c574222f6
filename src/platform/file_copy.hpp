#pragma once
// Reading a file that lies beside one already open, and scratch files for private copies of it.
// Failures are errno values.
#include <string>

#include "platform/fd.hpp"
#include "platform/fs.hpp"

namespace qv::platform {

// Opens `name` in the directory `dir_fd` (an O_PATH handle will do) as open_read_no_follow opens
// a path: a final link fails with ELOOP, a FIFO or a device cannot hang.
SysResult<Fd> open_read_no_follow_at(int dir_fd, const std::string& name);

// A new owner-only file in temp_directory(), open for reading and writing, that no name leads
// to: nothing else can open it, and it is gone once closed.
SysResult<Fd> create_unnamed_temp_file();

}  // namespace qv::platform
