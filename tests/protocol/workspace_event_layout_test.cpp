// Byte layouts of the four workspace events, checked against bytes worked out by hand.
#include <gtest/gtest.h>

#include "protocol/codec.hpp"
#include "protocol/workspace_event.hpp"
#include "workspace_response_testing.hpp"

namespace qv::proto {
namespace workspace_event_layout_test {

using testing::B;
using testing::Bytes;
using testing::encode;
using testing::hex;

// The event inside a PlainMsg wrapper, as the message writer frames it.
Bytes message(const WorkspaceEventEnvelope& e) {
  // The frame takes 17 bytes: one for the map header 0x81, one for the text header and 15 for the
  // name. The envelope's own bytes follow unchanged.
  return B().b({0x81}).s("workspace_event").add(encode([&](Writer& w) { write(w, e); }));
}

// Pins the complete message for one event as raw hex, then varies only the exit code. code is the
// last thing written, which lets the later checks look at the end of the output alone.
TEST(WorkspaceEventLayout, ShellExitMessage) {
  WorkspaceEventEnvelope e{"p1", 7, ShellExitEvent{"shell-1", -1}};
  Bytes want =
      hex("81 af 77 6f 72 6b 73 70 61 63 65 5f 65 76 65 6e 74 83 aa 70 72 6f 6a 65 63 74 5f 69 64 a2 70 31 a9 65 76 65 "
          "6e 74 5f 73 65 71 07 a5 65 76 65 6e 74 82 a4 6b 69 6e 64 aa 73 68 65 6c 6c 5f 65 78 69 74 a5 76 61 6c 75 65 "
          "82 a8 73 68 65 6c 6c 5f 69 64 a7 73 68 65 6c 6c 2d 31 a4 63 6f 64 65 ff");
  ASSERT_EQ(want.size(), 96u);
  EXPECT_EQ(message(e), want);
  // predict_len counts the envelope without the frame, 79 bytes here, and the frame's 17 bring it
  // to 96.
  EXPECT_EQ(predict_len(e) + 17, 96u);

  // An unset code keeps its key and is written as nil. Both -1 and nil take one byte, so replacing
  // the last byte of the reference is enough.
  std::get<ShellExitEvent>(e.event).code = std::nullopt;
  want.back() = 0xc0;
  EXPECT_EQ(message(e), want);

  // Integers take the narrowest form: -32 still fits the one-byte negative fixint, -33 needs int8,
  // 200 goes out as uint8, and -40000, below the int16 minimum of -32768, as int32.
  struct {
    int32_t code;
    Bytes tail;
  } codes[] = {{-33, {0xd0, 0xdf}}, {200, {0xcc, 0xc8}}, {-32, {0xe0}}, {-40000, {0xd2, 0xff, 0xff, 0x63, 0xc0}}};
  for (const auto& c : codes) {
    std::get<ShellExitEvent>(e.event).code = c.code;
    Bytes out = message(e);
    EXPECT_EQ(Bytes(out.end() - static_cast<ptrdiff_t>(c.tail.size()), out.end()), c.tail) << c.code;
  }
}

TEST(WorkspaceEventLayout, ShellOutputAndStatusChanged) {
  WorkspaceEventEnvelope e{"p1", 7, ShellOutputEvent{"shell-1", 3, {0x68, 0x69}}};
  // Stops after the kind key, so each event of this test can append its own kind and value. It
  // fixes project_id p1 and event_seq 7.
  Bytes head = B().b({0x81})
                   .s("workspace_event")
                   .b({0x83})
                   .s("project_id")
                   .s("p1")
                   .s("event_seq")
                   .b({7})
                   .s("event")
                   .b({0x82})
                   .s("kind");
  Bytes out = message(e);
  EXPECT_EQ(out, B().add(head)
                     .s("shell_output")
                     .s("value")
                     .b({0x83})
                     .s("shell_id")
                     .s("shell-1")
                     .s("output_seq")
                     .b({3})
                     .s("bytes")
                     .b({0xc4, 0x02, 0x68, 0x69})
                     .done());
  EXPECT_EQ(out.size(), 114u);
  // Clearing the payload swaps the four bin bytes (marker, length 2 and the data) for the single
  // 0x90, an empty array, so 114 becomes 111.
  std::get<ShellOutputEvent>(e.event).bytes.clear();
  out = message(e);
  EXPECT_EQ(out.size(), 111u);
  EXPECT_EQ(out.back(), 0x90);

  e.event = GitStatusChangedEvent{"abc"};
  EXPECT_EQ(message(e), B().add(head).s("git_status_changed").s("value").b({0x81}).s("fingerprint").s("abc").done());

  e.event_seq = ~0ULL;
  // The largest u64 takes the nine-byte uint64 form. Key and value are searched for together
  // because head, with its 7, no longer applies and the field sits in the middle of the message.
  Bytes seq = B().s("event_seq").b({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  out = message(e);
  EXPECT_NE(std::search(out.begin(), out.end(), seq.begin(), seq.end()), out.end());
}

// The map has six entries whether or not the optionals are set. "completed" occurs both as a phase
// text and as the key of the boolean, so mind the order when changing the expected bytes.
TEST(WorkspaceEventLayout, GitProgressLastAndIntermediate) {
  WorkspaceEventEnvelope e{"p1", 7, GitProgressEvent{"op-1", "completed", "done", 100, true, true}};
  Bytes head = B().b({0x81})
                   .s("workspace_event")
                   .b({0x83})
                   .s("project_id")
                   .s("p1")
                   .s("event_seq")
                   .b({7})
                   .s("event")
                   .b({0x82})
                   .s("kind")
                   .s("git_progress")
                   .s("value")
                   .b({0x86});
  Bytes out = message(e);
  EXPECT_EQ(out, B().add(head)
                     .s("operation_id")
                     .s("op-1")
                     .s("phase")
                     .s("completed")
                     .s("message")
                     .s("done")
                     .s("percent")
                     .b({0x64})
                     .s("completed")
                     .b({0xc3})
                     .s("success")
                     .b({0xc3})
                     .done());
  EXPECT_EQ(out.size(), 151u);

  // percent and success are unset and come out as nil, so the count 0x86 in head stays right.
  e.event = GitProgressEvent{"op-1", "summary", "line", std::nullopt, false, std::nullopt};
  EXPECT_EQ(message(e), B().add(head)
                            .s("operation_id")
                            .s("op-1")
                            .s("phase")
                            .s("summary")
                            .s("message")
                            .s("line")
                            .s("percent")
                            .b({0xc0})
                            .s("completed")
                            .b({0xc2})
                            .s("success")
                            .b({0xc0})
                            .done());

  // 200 is written as it stands, without a cap at 100, and needs uint8 behind 0xcc. Only the last
  // three entries are compared, which leaves the message text out of the check.
  e.event = GitProgressEvent{"op-1", "completed", "[Push] FAILED · no", 200, true, false};
  out = message(e);
  Bytes tail = B().s("percent").b({0xcc, 0xc8}).s("completed").b({0xc3}).s("success").b({0xc2});
  EXPECT_EQ(Bytes(out.end() - static_cast<ptrdiff_t>(tail.size()), out.end()), tail);
}

}  // namespace workspace_event_layout_test
}  // namespace qv::proto
