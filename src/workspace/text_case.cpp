/*
 * Lower-cases UTF-8 in one left-to-right pass that copies ASCII directly and decodes the rest with
 * utf8proc. Capital sigma is the one letter whose result depends on its neighbours, so it triggers
 * a scan of the original text in both directions. Invalid bytes are stepped over singly, which
 * keeps each loop advancing.
 */
#include "workspace/text_case.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.hpp"

namespace qv::workspace {

namespace {

using Cp = utf8proc_int32_t;
using Range = std::pair<Cp, Cp>;

// Other_Lowercase and Other_Uppercase: cased characters whose category is not Lu, Ll or Lt.
constexpr std::array<Range, 29> kOtherCased = {{
    {0x00AA, 0x00AA},   {0x00BA, 0x00BA},   {0x02B0, 0x02B8},   {0x02C0, 0x02C1},   {0x02E0, 0x02E4},
    {0x0345, 0x0345},   {0x037A, 0x037A},   {0x10FC, 0x10FC},   {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78},
    {0x1D9B, 0x1DBF},   {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F},
    {0x24B6, 0x24E9},   {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F2, 0xA7F4},
    {0xA7F8, 0xA7F9},   {0xAB5C, 0xAB5F},   {0xAB69, 0xAB69},   {0x10780, 0x10780}, {0x10783, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D}, {0x1F130, 0x1F189},
}};

// Word_Break MidLetter, MidNumLet and Single_Quote: case-ignorable whatever their category.
constexpr std::array<Cp, 17> kMidWord = {0x0027, 0x002E, 0x003A, 0x00B7, 0x0387, 0x055F, 0x05F4, 0x2018, 0x2019,
                                         0x2024, 0x2027, 0xFE13, 0xFE52, 0xFE55, 0xFF07, 0xFF0E, 0xFF1A};

bool is_cased(Cp c) {
  auto cat = utf8proc_category(c);
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) return true;
  return std::any_of(kOtherCased.begin(), kOtherCased.end(),
                     [c](const Range& r) { return c >= r.first && c <= r.second; });
}

// Tested before is_cased in the sigma scans, because the two sets overlap: U+02B0 is a modifier
// letter and also in kOtherCased, and must be skipped, not counted as a letter.
bool is_case_ignorable(Cp c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return true;
    default: return std::find(kMidWord.begin(), kMidWord.end(), c) != kMidWord.end();
  }
}

// Decodes the code point starting at `at`; -1 and length 1 for an invalid byte.
std::pair<Cp, size_t> decode_at(std::string_view s, size_t at) {
  Cp cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                            static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

// The code point that ends just before `end`; -1 and length 1 for an invalid byte.
std::pair<Cp, size_t> decode_before(std::string_view s, size_t end) {
  // Needs end > 0. Steps back over at most three continuation bytes, as a UTF-8 sequence has at
  // most four.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  auto [cp, n] = decode_at(s, start);
  // The sequence must end exactly at `end`. For "A" followed by a stray 0x80, decoding starts at
  // "A" and gives length 1, so the stray byte is reported as invalid.
  if (cp < 0 || start + n != end) return {-1, 1};
  return {cp, n};
}

// Final_Sigma: a cased letter before (skipping case-ignorables), and none after.
bool is_final_sigma(std::string_view s, size_t at, size_t len) {
  bool cased_before = false;
  for (size_t i = at; i > 0;) {
    auto [cp, n] = decode_before(s, i);
    i -= n;
    if (cp >= 0 && is_case_ignorable(cp)) continue;
    // An invalid byte or the start of the text counts as no letter, so a lone sigma becomes
    // U+03C3.
    cased_before = cp >= 0 && is_cased(cp);
    break;
  }
  if (!cased_before) return false;
  for (size_t i = at + len; i < s.size();) {
    auto [cp, n] = decode_at(s, i);
    i += n;
    if (cp >= 0 && is_case_ignorable(cp)) continue;
    // The first character that is not ignorable decides: a space or an invalid byte ends the word,
    // a cased letter continues it.
    return !(cp >= 0 && is_cased(cp));
  }
  return true;
}

}  // namespace

std::string lowercase_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII, the common case, without decoding.
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
      ++i;
      continue;
    }
    auto [cp, n] = decode_at(text, i);
    if (cp < 0) {
      out.push_back(text[i]);
    } else if (cp == 0x0130) {
      // utf8proc_tolower returns a single code point, so this two-character result is written by
      // hand. It turns two bytes into three, so the output can outgrow the reserved size.
      out.append("i\xCC\x87");
    } else if (cp == 0x03A3) {
      append_utf8(out, is_final_sigma(text, i, n) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, utf8proc_tolower(cp));
    }
    i += n;
  }
  return out;
}

}  // namespace qv::workspace
