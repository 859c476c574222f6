/*
 * Carries the text dialogue that the probe's modes share. The loop reads a line, splits it into
 * words and hands them to the mode's handler, which can decode its operands with the hex and
 * number helpers. Those helpers throw on bad operands, and the loop turns the exception into an
 * error line, so one bad command doesn't end the session. Nothing is kept from one command to the
 * next.
 */
#include "probe/probe.hpp"

#include <charconv>
#include <exception>
#include <stdexcept>
#include <istream>
#include <ostream>

namespace qv::probe {

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    // The -1 of a bad digit must be caught before the sum below, where it would blend into a
    // plausible byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::vector<uint8_t> hex_arg(const std::vector<std::string>& words, size_t i) {
  if (i >= words.size()) return {};
  auto b = from_hex(words[i]);
  if (!b) throw std::runtime_error("bad hex argument");
  return *b;
}

uint64_t num_arg(const std::vector<std::string>& words, size_t i) {
  if (i >= words.size()) throw std::runtime_error("missing argument");
  const std::string& text = words[i];
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // Parsing stops at the first non-digit, so "12x" yields 12 with `end` short of the text;
  // comparing `end` rejects it. A sign or a value over 64 bits sets `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw std::runtime_error("bad number " + text);
  }
  return v;
}

void write_error_line(std::ostream& out, std::string_view text) {
  std::string line = "error ";
  for (char c : text) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  line += '\n';
  out << line;
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Trailing blanks leave `start` at the end of the line, and no empty word is added for them.
    if (i > start) words.emplace_back(line.substr(start, i - start));
  }
  return words;
}

int run_command_loop(std::istream& in, std::ostream& out, const CommandHandler& handle) {
  std::string line;
  while (std::getline(in, line)) {
    auto words = split_words(line);
    // A blank line gets no answer, not even "end"; handlers can therefore read word 0 unchecked.
    if (words.empty()) continue;
    try {
      handle(words, out);
    } catch (const std::exception& e) {
      write_error_line(out, e.what());
    }
    // Written after success and failure alike, then flushed, so a caller waiting on a pipe sees
    // the whole answer before sending more.
    out << "end\n";
    out.flush();
  }
  return 0;
}

}  // namespace qv::probe
