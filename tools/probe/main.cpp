// quorvane-probe <mode> [options]: reads commands on stdin, one per line; every answer ends with "end".
#include <cstdio>
#include <string>
#include <vector>

#include "probe/probe.hpp"

namespace {
struct Mode {
  const char* name;
  int (*run)(const std::vector<std::string>&);
};
constexpr Mode kModes[] = {
    {"wire", qv::probe::wire_mode},
    {"mirror", qv::probe::mirror_mode},
    {"workspace", qv::probe::workspace_mode},
};
}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {
    std::string mode = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto& m : kModes) {
      if (mode == m.name) return m.run(args);
    }
  }
  std::fputs("usage: quorvane-probe <mode> [options]\nmodes:", stderr);
  for (const auto& m : kModes) std::fprintf(stderr, " %s", m.name);
  std::fputc('\n', stderr);
  return 2;
}
