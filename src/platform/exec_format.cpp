#include "platform/exec_format.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/fd.hpp"

namespace qv::platform {

namespace {

using Header = std::array<unsigned char, kExecHeaderBytes>;

// The ELF classes and machines this kernel runs: its own, and what it runs in compatibility mode
// where it may have that built in (a file it then refuses only fails later, as before).
struct ElfKind {
  unsigned char elf_class;
  Elf64_Half machine;
};
#if defined(__x86_64__)
constexpr ElfKind kElfKinds[] = {{ELFCLASS64, EM_X86_64}, {ELFCLASS32, EM_386}, {ELFCLASS32, EM_X86_64}};
#elif defined(__aarch64__)
constexpr ElfKind kElfKinds[] = {{ELFCLASS64, EM_AARCH64}, {ELFCLASS32, EM_ARM}};
#elif defined(__i386__)
constexpr ElfKind kElfKinds[] = {{ELFCLASS32, EM_386}};
#elif defined(__arm__)
constexpr ElfKind kElfKinds[] = {{ELFCLASS32, EM_ARM}};
#elif defined(__riscv) && __riscv_xlen == 64
constexpr ElfKind kElfKinds[] = {{ELFCLASS64, EM_RISCV}};
#else
#define QV_ANY_ELF_MACHINE 1  // a machine not listed here: any ELF header passes
#endif
constexpr unsigned char kElfData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// A binfmt_misc rule: magic bytes (under a mask) at an offset, or an extension.
struct MiscRule {
  bool by_extension = false;
  std::string extension;  // without the dot
  std::size_t offset = 0;
  std::string magic;
  std::string mask;  // empty: every bit counts
};

// How execve(2) would fail, for the user: `subject`, what is wrong (may be empty) and the errno.
Failure<ProcessError> refused(int err, const std::string& subject, std::string_view why) {
  std::string text = subject + ": ";
  if (!why.empty()) text.append(why).append(": ");
  text += std::strerror(err);
  return fail(ProcessError{ProcessError::Stage::Start, err, Error(std::move(text))});
}

std::string relative_to(const std::string& path, const std::optional<std::string>& cwd) {
  if (!path.empty() && path.front() != '/' && cwd && !cwd->empty()) return *cwd + "/" + path;
  return path;
}

// What opening `file` for execution fails with (0: nothing): a missing file, one that is no
// regular file, or one that may not be run (mode or a noexec mount, which access(2) reports).
int exec_open_error(const std::string& file) {
  struct stat sb {};
  if (::stat(file.c_str(), &sb) != 0) return errno;
  if (!S_ISREG(sb.st_mode)) return EACCES;
  if (::access(file.c_str(), X_OK) != 0) return errno == EROFS ? EACCES : errno;
  return 0;
}

// The first kExecHeaderBytes of the file, zero-filled past its end; none when it cannot be read
// (a program may be executable without being readable: the kernel reads it anyway).
std::optional<Header> read_header(const std::string& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  Header header{};
  std::size_t got = 0;
  while (got < header.size()) {
    const ssize_t n = ::read(fd.get(), header.data() + got, header.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return header;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// One rule as /proc/sys/fs/binfmt_misc shows it; none when it is disabled or not understood.
std::optional<MiscRule> parse_misc_rule(const std::string& text) {
  MiscRule rule;
  bool enabled = false, matcher = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (line == "enabled") enabled = true;
    if (line.starts_with("extension .")) {
      rule.by_extension = true;
      rule.extension = std::string(line.substr(11));
      matcher = true;
    } else if (line.starts_with("offset ")) {
      rule.offset = static_cast<std::size_t>(std::strtoul(std::string(line.substr(7)).c_str(), nullptr, 10));
    } else if (line.starts_with("magic ")) {
      auto magic = unhex(line.substr(6));
      if (!magic) return std::nullopt;
      rule.magic = std::move(*magic);
      matcher = true;
    } else if (line.starts_with("mask ")) {
      auto mask = unhex(line.substr(5));
      if (!mask) return std::nullopt;
      rule.mask = std::move(*mask);
    }
  }
  if (!enabled || !matcher) return std::nullopt;
  return rule;
}

std::vector<MiscRule> read_misc_rules(const std::filesystem::path& dir) {
  std::vector<MiscRule> rules;
  auto read_text = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return rules;
  if (read_text(dir / "status").starts_with("disabled")) return rules;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "status" || name == "register" || !entry.is_regular_file(ec)) continue;
    if (auto rule = parse_misc_rule(read_text(entry.path()))) rules.push_back(std::move(*rule));
  }
  return rules;
}

bool misc_rule_matches(const MiscRule& rule, const Header& header, const std::string& exec_path) {
  if (rule.by_extension) {
    // The kernel looks at the text after the path's last dot, directories included.
    const std::size_t dot = exec_path.rfind('.');
    return dot != std::string::npos && std::string_view(exec_path).substr(dot + 1) == rule.extension;
  }
  if (rule.magic.empty() || rule.offset + rule.magic.size() > header.size()) return false;
  for (std::size_t i = 0; i < rule.magic.size(); ++i) {
    const auto mask = static_cast<unsigned char>(i < rule.mask.size() ? rule.mask[i] : '\xff');
    if (((header[rule.offset + i] ^ static_cast<unsigned char>(rule.magic[i])) & mask) != 0) return false;
  }
  return true;
}

bool is_space_or_tab(unsigned char c) { return c == ' ' || c == '\t'; }

// The interpreter a #! line names, read as the kernel reads it: up to the line's end or the end
// of the header, trailing blanks dropped, the name ending at a blank or a NUL. None when the
// line names none, or runs past the header (a name cut short cannot be trusted).
std::optional<std::string> script_interpreter(const Header& header) {
  using Byte = const unsigned char*;
  Byte begin = header.data();
  Byte last = header.data() + header.size() - 1;  // the kernel keeps the last byte for a NUL
  auto end = static_cast<Byte>(std::memchr(begin, '\n', header.size()));
  if (end == nullptr) {
    Byte first = begin + 2;
    while (first <= last && is_space_or_tab(*first)) ++first;
    if (first > last) return std::nullopt;
    Byte term = first;
    while (term <= last && !is_space_or_tab(*term) && *term != '\0') ++term;
    if (term > last) return std::nullopt;
    end = last;
  }
  while (end > begin + 2 && is_space_or_tab(end[-1])) --end;
  Byte name = begin + 2;
  while (name < end && is_space_or_tab(*name)) ++name;
  if (name >= end) return std::nullopt;
  Byte name_end = name;
  while (name_end < end && !is_space_or_tab(*name_end) && *name_end != '\0') ++name_end;
  return std::string(reinterpret_cast<const char*>(name), static_cast<std::size_t>(name_end - name));
}

bool read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// An ELF file's program interpreter (PT_INTERP), as the loader checks its program headers. An
// error text when they are malformed; an empty name when there is none (a static program); none
// when the file cannot be read (left to the kernel).
template <class Ehdr, class Phdr>
std::optional<std::string> elf_interpreter(const std::string& file, const Header& header, std::string& malformed) {
  Ehdr ehdr;
  std::memcpy(&ehdr, header.data(), sizeof ehdr);
  if (ehdr.e_phentsize != sizeof(Phdr) || ehdr.e_phnum < 1 || ehdr.e_phnum > 65536U / sizeof(Phdr)) {
    malformed = "its ELF program headers are malformed";
    return std::string();
  }
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::vector<Phdr> phdrs(ehdr.e_phnum);
  if (!read_at(fd.get(), phdrs.data(), phdrs.size() * sizeof(Phdr), ehdr.e_phoff)) {
    malformed = "its ELF program headers are cut short";
    return std::string();
  }
  for (const Phdr& ph : phdrs) {
    if (ph.p_type != PT_INTERP) continue;
    if (ph.p_filesz > PATH_MAX || ph.p_filesz < 2) {
      malformed = "its ELF program interpreter is malformed";
      return std::string();
    }
    std::string name(static_cast<std::size_t>(ph.p_filesz), '\0');
    if (!read_at(fd.get(), name.data(), name.size(), ph.p_offset) || name.back() != '\0') {
      malformed = "its ELF program interpreter is malformed";
      return std::string();
    }
    name.pop_back();
    return name;
  }
  return std::string();
}

class ExecCheck {
 public:
  ExecCheck(const std::optional<std::string>& cwd, const std::string& shown, const ExecFormatOptions& options)
      : cwd_(cwd), shown_(shown), rules_(read_misc_rules(options.binfmt_misc)) {}

  // `exec_path` is known to open for execution; `depth` counts the rewrites so far.
  Result<void, ProcessError> check(const std::string& exec_path, const std::string& subject, int depth) {
    if (depth > kMaxExecRewrites) return refused(ELOOP, shown_, "its #! interpreters are nested too deep");
    const std::string file = relative_to(exec_path, cwd_);
    auto header = read_header(file);
    if (!header) return {};
    for (const MiscRule& rule : rules_) {
      if (misc_rule_matches(rule, *header, exec_path)) return {};
    }
    if ((*header)[0] == '#' && (*header)[1] == '!') return check_script(*header, subject, depth);
    if (std::memcmp(header->data(), ELFMAG, SELFMAG) == 0) return check_elf(file, *header, subject);
    return refused(ENOEXEC, subject, "neither a #! script nor an ELF program");
  }

 private:
  Result<void, ProcessError> check_script(const Header& header, const std::string& subject, int depth) {
    auto interpreter = script_interpreter(header);
    if (!interpreter) return refused(ENOEXEC, subject, "its #! line names no interpreter");
    const std::string next = shown_ + ": interpreter " + *interpreter;
    if (const int err = exec_open_error(relative_to(*interpreter, cwd_)); err != 0) return refused(err, next, "");
    return check(*interpreter, next, depth + 1);
  }

  Result<void, ProcessError> check_elf(const std::string& file, const Header& header, const std::string& subject) {
    const unsigned char elf_class = header[EI_CLASS];
    Elf64_Half machine = 0;
    Elf64_Half type = 0;
    // e_type and e_machine sit at the same offsets in both classes.
    std::memcpy(&type, header.data() + offsetof(Elf64_Ehdr, e_type), sizeof type);
    std::memcpy(&machine, header.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
    bool runs = header[EI_DATA] == kElfData;
#ifndef QV_ANY_ELF_MACHINE
    runs = runs && std::any_of(std::begin(kElfKinds), std::end(kElfKinds),
                               [&](const ElfKind& k) { return k.elf_class == elf_class && k.machine == machine; });
#else
    (void)machine;
#endif
    if (!runs) return refused(ENOEXEC, subject, "an ELF program for another machine");
    if (type != ET_EXEC && type != ET_DYN) return refused(ENOEXEC, subject, "an ELF file that is no program");
    std::string malformed;
    auto interpreter = elf_class == ELFCLASS64 ? elf_interpreter<Elf64_Ehdr, Elf64_Phdr>(file, header, malformed)
                                               : elf_interpreter<Elf32_Ehdr, Elf32_Phdr>(file, header, malformed);
    if (!malformed.empty()) return refused(ENOEXEC, subject, malformed);
    if (!interpreter || interpreter->empty()) return {};
    if (const int err = exec_open_error(relative_to(*interpreter, cwd_)); err != 0) {
      return refused(err, subject + ": ELF program interpreter " + *interpreter, "");
    }
    return {};
  }

  const std::optional<std::string>& cwd_;
  const std::string& shown_;
  std::vector<MiscRule> rules_;
};

}  // namespace

Result<void, ProcessError> check_exec_format(const std::string& exec_path, const std::optional<std::string>& cwd,
                                             const std::string& shown, const ExecFormatOptions& options) {
  ExecCheck check(cwd, shown, options);
  return check.check(exec_path, shown, 0);
}

}  // namespace qv::platform
