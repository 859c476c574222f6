#pragma once
// Shared plumbing of quorvane-probe: line loop, hex in and out.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace qv::probe {

// Lowercase hex of the bytes.
using qv::to_hex;
// Any-case hex; an empty text is empty bytes; nullopt for odd length or a bad digit.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

// Word `i` of a command as hex bytes: a missing word is empty bytes; bad hex throws.
std::vector<uint8_t> hex_arg(const std::vector<std::string>& words, size_t i);
// Word `i` as a decimal number; throws naming a missing or bad value.
uint64_t num_arg(const std::vector<std::string>& words, size_t i);

// Writes "error <text>" as one line: line breaks inside the text are escaped as \n and \r.
void write_error_line(std::ostream& out, std::string_view text);

// Splits a command line at runs of spaces.
std::vector<std::string> split_words(std::string_view line);

// Reads commands from `in` one per line; `handle` writes the answer lines, and "end" follows each.
// An exception from the handler becomes "error <what>".
using CommandHandler = std::function<void(const std::vector<std::string>& words, std::ostream& out)>;
int run_command_loop(std::istream& in, std::ostream& out, const CommandHandler& handle);

// Mode entry points: argv after the mode name.
int wire_mode(const std::vector<std::string>& args);
int mirror_mode(const std::vector<std::string>& args);
int workspace_mode(const std::vector<std::string>& args);

}  // namespace qv::probe
