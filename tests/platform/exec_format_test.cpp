#include "platform/exec_format.hpp"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/piped_process.hpp"
#include "support/fs.hpp"

namespace qv::platform {
namespace exec_format_test {

namespace fs = std::filesystem;
using qv::testing::TempDir;

// This machine's ELF header fields, taken from the running test program.
Elf64_Ehdr own_elf_header() {
  Elf64_Ehdr ehdr{};
  std::ifstream("/proc/self/exe", std::ios::binary).read(reinterpret_cast<char*>(&ehdr), sizeof ehdr);
  return ehdr;
}

// A 64-bit ELF program of `machine` whose one program header names `interpreter` (none: a
// static program without one).
std::string elf_program(Elf64_Half machine, const std::string& interpreter) {
  Elf64_Ehdr ehdr = own_elf_header();
  ehdr.e_type = ET_DYN;
  ehdr.e_machine = machine;
  ehdr.e_phoff = sizeof(Elf64_Ehdr);
  ehdr.e_phentsize = sizeof(Elf64_Phdr);
  ehdr.e_phnum = 1;
  ehdr.e_shoff = 0;
  ehdr.e_shnum = 0;
  ehdr.e_shstrndx = 0;
  Elf64_Phdr phdr{};
  phdr.p_type = interpreter.empty() ? PT_NOTE : PT_INTERP;
  phdr.p_offset = sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr);
  phdr.p_filesz = interpreter.size() + 1;
  std::string out(reinterpret_cast<const char*>(&ehdr), sizeof ehdr);
  out.append(reinterpret_cast<const char*>(&phdr), sizeof phdr);
  out.append(interpreter).push_back('\0');
  return out;
}

void write_program(const fs::path& path, const std::string& content, fs::perms perms = fs::perms::owner_all) {
  qv::testing::write_file(path, content);
  fs::permissions(path, perms);
}

// What execve(2) says of `path`: 0 when it started it (the run then ends on its own: every
// program here is a comment for /bin/sh, or a tool that is not found).
int kernel_verdict(const fs::path& path) {
  PipedRunOptions options;
  options.time_limit = std::chrono::seconds(20);
  auto run = run_piped(SpawnRequest{path.string(), {}, std::nullopt, {"PATH=/usr/bin:/bin"}}, options);
  if (!run) return run.error().os_error;
  EXPECT_NE(run->end, PipedRun::End::TimedOut) << path << " still ran after 20 s";
  return 0;
}

// Each program is judged as the kernel judges it, and the kernel is asked too: it starts
// exactly the programs the check lets through, and the errno is the one execve(2) gives.
TEST(ExecFormat, RefusesWhatTheKernelRefusesAndNamesWhy) {
  TempDir dir;
  const Elf64_Half own_machine = own_elf_header().e_machine;
  const Elf64_Half other_machine = own_machine == EM_RISCV ? EM_AARCH64 : EM_RISCV;
  write_program(dir / "not-executable", "#!/bin/sh\n", fs::perms::owner_read | fs::perms::owner_write);
  write_program(dir / "inner", "#!/qv-nonexistent/sh\n");
  // Scripts whose interpreters are scripts, `links` of them before /bin/sh.
  auto chain = [&](int links) {
    std::string next = "/bin/sh";
    for (int i = links; i >= 1; --i) {
      const fs::path link = dir / ("chain" + std::to_string(links) + "-" + std::to_string(i));
      write_program(link, "#!" + next + "\n");
      next = link.string();
    }
    return next;
  };
  struct Case {
    std::string label;
    std::string content;  // the program file's bytes
    int error;            // 0: it starts
    std::string why;      // after "{program}: "; {dir} is the case directory
  };
  const Case cases[] = {
      {"a script", "#!/bin/sh\n# nothing\n", 0, ""},
      {"a script whose line has blanks and an argument", "#!  /bin/sh  -e \t\n", 0, ""},
      {"a script without a line end", "#!/bin/sh", 0, ""},
      {"env, which finds the tool later", "#!/usr/bin/env qv-no-such-tool\n", 0, ""},
      {"a script whose interpreter is missing", "#!/qv-nonexistent/sh\n", ENOENT,
       "interpreter /qv-nonexistent/sh: No such file or directory"},
      {"env where there is none", "#!/qv-nonexistent/env sh\n", ENOENT,
       "interpreter /qv-nonexistent/env: No such file or directory"},
      {"a script whose interpreter may not be run", "#!{dir}/not-executable\n", EACCES,
       "interpreter {dir}/not-executable: Permission denied"},
      {"a script whose interpreter is a directory", "#!/tmp\n", EACCES, "interpreter /tmp: Permission denied"},
      {"a script whose interpreter's interpreter is missing", "#!{dir}/inner\n", ENOENT,
       "interpreter /qv-nonexistent/sh: No such file or directory"},
      {"five scripts, each the next one's interpreter", "#!" + chain(4) + "\n", 0, ""},
      {"six scripts, each the next one's interpreter", "#!" + chain(5) + "\n", ELOOP,
       "its #! interpreters are nested too deep: Too many levels of symbolic links"},
      {"a #! line without an interpreter", "#!  \n", ENOEXEC, "its #! line names no interpreter: Exec format error"},
      {"a text file", "echo hello\n", ENOEXEC, "neither a #! script nor an ELF program: Exec format error"},
      {"an empty file", "", ENOEXEC, "neither a #! script nor an ELF program: Exec format error"},
      {"an ELF program for another machine", elf_program(other_machine, "/lib/ld.so"), ENOEXEC,
       "an ELF program for another machine: Exec format error"},
      {"an ELF program whose loader is missing", elf_program(own_machine, "/qv-nonexistent/ld.so"), ENOENT,
       "ELF program interpreter /qv-nonexistent/ld.so: No such file or directory"},
      {"this machine's shell", qv::testing::read_file("/bin/sh"), 0, ""},
  };
  ASSERT_TRUE(fs::exists("/usr/bin/env"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path program = dir / "program";
    std::string content = c.content;
    for (size_t at; (at = content.find("{dir}")) != std::string::npos;) content.replace(at, 5, dir.path().string());
    write_program(program, content);
    auto checked = check_exec_format(program.string(), std::nullopt, "./program");
    EXPECT_EQ(kernel_verdict(program), c.error) << "the kernel disagrees with the case";
    if (c.error == 0) {
      EXPECT_TRUE(checked) << checked.error().error.message();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().os_error, c.error);
    std::string why = c.why;
    for (size_t at; (at = why.find("{dir}")) != std::string::npos;) why.replace(at, 5, dir.path().string());
    EXPECT_EQ(checked.error().error.message(), "./program: " + why);
  }
}

// A relative program and a relative interpreter are found from the directory the child starts in.
TEST(ExecFormat, RelativePathsAreTheChildsDirectorys) {
  TempDir dir;
  write_program(dir / "tools/interp", "#!/bin/sh\n");
  write_program(dir / "tools/run", "#!tools/interp\n");
  EXPECT_TRUE(check_exec_format("tools/run", dir.path().string(), "tools/run"));
  write_program(dir / "tools/run", "#!tools/missing\n");
  auto refused = check_exec_format("tools/run", dir.path().string(), "tools/run");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.message(), "tools/run: interpreter tools/missing: No such file or directory");
}

// A format the kernel was taught with binfmt_misc (an emulator, a runtime) starts too: an enabled
// rule that matches by magic bytes or by extension lets the program through.
TEST(ExecFormat, AMatchingBinfmtMiscRuleLetsTheProgramThrough) {
  TempDir dir, rules;
  write_program(dir / "prog.qvx", "QVBIN plain bytes\n");
  write_program(dir / "prog.bin", "QVBIN plain bytes\n");
  write_program(dir / "other.bin", "other bytes\n");
  struct Case {
    std::string status;
    std::string rule;
    bool qvx, bin, other;
  };
  const Case cases[] = {
      {"enabled\n", "enabled\ninterpreter /bin/sh\nflags: \nextension .qvx\n", true, false, false},
      {"enabled\n", "enabled\ninterpreter /bin/sh\nflags: \noffset 0\nmagic 5156\nmask ffff\n", true, true, false},
      {"enabled\n", "enabled\ninterpreter /bin/sh\nflags: \noffset 1\nmagic 5642\nmask ffdf\n", true, true, false},
      {"enabled\n", "disabled\ninterpreter /bin/sh\nflags: \nextension .qvx\n", false, false, false},
      {"disabled\n", "enabled\ninterpreter /bin/sh\nflags: \nextension .qvx\n", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + c.rule);
    qv::testing::write_file(rules / "status", c.status);
    qv::testing::write_file(rules / "register", "");
    qv::testing::write_file(rules / "qv", c.rule);
    const ExecFormatOptions options{rules.path()};
    EXPECT_EQ(check_exec_format((dir / "prog.qvx").string(), std::nullopt, "prog.qvx", options).ok(), c.qvx);
    EXPECT_EQ(check_exec_format((dir / "prog.bin").string(), std::nullopt, "prog.bin", options).ok(), c.bin);
    EXPECT_EQ(check_exec_format((dir / "other.bin").string(), std::nullopt, "other.bin", options).ok(), c.other);
  }
}

}  // namespace exec_format_test
}  // namespace qv::platform
