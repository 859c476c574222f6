#pragma once
// Test support: every message goes through the real encoder and decoder, and an app-side
// model applies what the mirror sends.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "mirror/core_state.hpp"
#include "mirror/stream.hpp"
#include "mirror/terminal_sync.hpp"

namespace qv::mirror::test {

// Encodes with the real encoder; checks the length against the prediction and the budget.
std::vector<uint8_t> encode_checked(const proto::PlainMsg& msg, uint64_t budget = kMessageBudget);
// Encode, check, decode: what the app would receive.
proto::PlainMsg over_the_wire(const proto::PlainMsg& msg, uint64_t budget = kMessageBudget);

TerminalCore make_core(uint16_t cols, uint16_t rows, std::string run_id = "ab12");
// Feeds and returns everything the mirror would send, in order, after the wire round trip.
std::vector<proto::PlainMsg> feed(TerminalCore& core, std::string_view bytes);
std::vector<proto::PlainMsg> checked(const std::vector<proto::PlainMsg>& msgs, uint64_t budget = kMessageBudget);

std::vector<proto::TerminalPatchV2> patches_of(const std::vector<proto::PlainMsg>& msgs);
std::vector<proto::TerminalSnapshotV2> snapshots_of(const std::vector<proto::PlainMsg>& msgs);

// Row text with blanks kept as spaces and trailing blanks dropped.
std::string row_text(const proto::TerminalRow& row);

// Cells of a row resolved against an attribute table, so rows from different tables compare.
struct ResolvedCell {
  proto::CellAttr attr;
  std::string text;
  uint8_t width = 1;
  bool operator==(const ResolvedCell&) const = default;
};
struct ResolvedRow {
  bool wrapped = false;
  std::vector<ResolvedCell> cells;
  bool operator==(const ResolvedRow&) const = default;
};
ResolvedRow resolve(const proto::TerminalRow& row, const std::vector<proto::CellAttr>& attrs);

// What the app holds for one stream, built only from received messages.
class AppModel {
 public:
  void apply(const proto::PlainMsg& msg);
  void apply_all(const std::vector<proto::PlainMsg>& msgs) {
    for (const auto& m : msgs) apply(m);
  }

  std::string run_id;
  uint64_t snapshot_id = 0;
  uint64_t state_seq = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::string title;
  proto::CursorState cursor{};
  proto::TerminalModes modes{};
  std::vector<proto::CellAttr> attrs;
  std::vector<proto::TerminalRow> screen;
  std::vector<proto::TerminalRow> scrollback;
  int bells = 0;
  int snapshots = 0;
};

// The app's screen and scrollback tail equal the mirror's, attribute by attribute.
void expect_in_sync(const AppModel& app, const TerminalCore& core);

}  // namespace qv::mirror::test
