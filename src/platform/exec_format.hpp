#pragma once
// Whether the kernel would start a program file, asked before anything is started with it: what
// execve(2) reads of the file (its #! line and the interpreters it names, its ELF header and
// program interpreter, the binfmt_misc rules) checked the way the kernel checks them, without
// running anything.
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace qv::platform {

// The bytes of a file the kernel looks at to choose its format (BINPRM_BUF_SIZE).
inline constexpr std::size_t kExecHeaderBytes = 256;
// The kernel gives up (ELOOP) after this many #! and binfmt_misc rewrites of one exec.
inline constexpr int kMaxExecRewrites = 5;

struct ExecFormatOptions {
  // Where binfmt_misc shows its rules; a directory that is absent or empty has none.
  std::filesystem::path binfmt_misc = "/proc/sys/fs/binfmt_misc";
};

// Checks `exec_path`, an executable regular file as execve(2) would be given it (relative to
// `cwd` when it is relative and `cwd` is set), for what the kernel needs past the file itself:
// - a #! line that names an interpreter, which exists, may be run and is itself startable
//   (`#!/usr/bin/env tool` needs /usr/bin/env, not `tool`: that is found by env, later);
// - else an ELF header for this machine (or one it runs in compatibility mode) whose program
//   interpreter, when it names one, exists and may be run;
// - else an enabled binfmt_misc rule that matches the file (its magic bytes or its extension).
// The error names `shown` and why, with the errno execve(2) would give: ENOENT or EACCES for an
// interpreter, ENOEXEC for a format the kernel does not run, ELOOP for interpreters nested too
// deep.
Result<void, ProcessError> check_exec_format(const std::string& exec_path, const std::optional<std::string>& cwd,
                                             const std::string& shown, const ExecFormatOptions& options = {});

}  // namespace qv::platform
