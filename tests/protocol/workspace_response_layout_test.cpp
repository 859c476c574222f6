// Byte layouts of the workspace answers, checked against bytes worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/codec.hpp"
#include "protocol/workspace_response.hpp"
#include "workspace_response_testing.hpp"

namespace qv::proto {
namespace workspace_response_layout_test {

using testing::B;
using testing::Bytes;
using testing::encode;
using testing::hex;

// Builds workspace answers field by field, encodes them as MessagePack and compares the bytes with
// frames spelled out by hand, so a changed key, key order, number width or map size shows up as a
// mismatch. An answer goes through answer_bytes, which yields a map of kind and, where there is
// one, value; result_bytes puts the result key and the Ok or Err map round it. The expected side
// grows from answer_head in the order the writer runs. Byte runs for nested records are built once
// and reused inside larger answers. The last test leaves encoding aside and checks how text and
// times from the file system are repaired.
Bytes result_bytes(const WorkspaceResult& r) {
  return encode([&](Writer& w) {
    w.key("result");
    write(w, r);
  });
}
// Encodes the answer alone, with neither the result key nor the Ok map, so the output begins at
// the kind map that answer_head builds. Frames based on answer_head must be compared with this and
// not with result_bytes.
Bytes answer_bytes(const WorkspaceResponse& r) {
  return encode([&](Writer& w) { write(w, r); });
}
// The kind map head of an answer with a value.
B answer_head(std::string_view kind) { return B().b({0x82}).s("kind").s(kind).s("value"); }

// The numbers 80, 24 and 0 are below 128 and take a single byte each, and the missing exit code is
// still written, as nil. The record thus comes to 80 bytes, a size the shell test relies on when
// it multiplies by 16.
ShellDescriptor sample_descriptor() { return ShellDescriptor{"shell-1", "title-1", 80, 24, 0, false, std::nullopt}; }

TEST(WorkspaceResponseLayout, AckAndErrorResults) {
  // Index 14 is the answer without a value: its map has one entry, so the header is 81 and no
  // value key follows. The 14 bytes are 81, Ok in 3, 81, kind in 5 and ack in 4.
  WorkspaceResult ack = WorkspaceResponse(std::in_place_index<14>);
  EXPECT_EQ(result_bytes(ack), B().s("result").add(hex("81 a2 4f 6b 81 a4 6b 69 6e 64 a3 61 63 6b")).done());

  // An error takes the Err arm, whose content is a plain map of three entries with no kind
  // framing. The code goes out as text and not as its number, and retryable true is c3.
  WorkspaceResult err = WorkspaceError{WorkspaceErrorCode::NotFound, "gone", true};
  EXPECT_EQ(result_bytes(err), B().s("result")
                                   .add(hex("81 a3 45 72 72 83 a4 63 6f 64 65 a9 6e 6f 74 5f 66 6f 75 6e 64 a7 6d 65 "
                                            "73 73 61 67 65"))
                                   .s("gone")
                                   .add(hex("a9 72 65 74 72 79 61 62 6c 65 c3"))
                                   .done());

  // Envelope of an ack: 83, request_id, project_id, then the result entry.
  WorkspaceResponseEnvelope env{"r1", "p", ack};
  // result_bytes already begins with the result key, so it can be appended as it stands after the
  // project. The envelope comes to 1 + 11 + 3 + 11 + 2 + 21 = 49 bytes.
  Bytes written = encode([&](Writer& w) { write(w, env); });
  EXPECT_EQ(written, B().b({0x83}).s("request_id").s("r1").s("project_id").s("p").add(result_bytes(ack)).done());
  // The whole message is 69 bytes; the PlainMsg wrapper adds 1 + 19 of them.
  EXPECT_EQ(predict_len(env) + 20, 69u);

  // Every code name as written, and an empty message with busy: 36 bytes from "Err" on.
  const char* names[] = {"unsupported",
                         "invalid_request",
                         "permission_denied",
                         "path_outside_project",
                         "not_found",
                         "too_large",
                         "binary",
                         "git_not_installed",
                         "not_git_repository",
                         "conflict",
                         "timeout",
                         "busy",
                         "cancelled",
                         "internal"};
  // The cast ties each name to the numeric position of its enumerator, so inserting or reordering
  // codes shifts the comparison. The bound 14 is written out and has to grow together with the
  // list of names.
  for (size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(wire_name(static_cast<WorkspaceErrorCode>(i)), names[i]);
  }
  WorkspaceResult busy = WorkspaceError{WorkspaceErrorCode::Busy, "", false};
  // The seven bytes taken off are the result key, a6 and six letters. What is left is 1 + 4 for
  // the Err entry, 1 for the map of three, 5 + 5 for code and busy, 8 + 1 for message and the
  // empty text, and 10 + 1 for retryable and false: 36.
  EXPECT_EQ(result_bytes(busy).size() - 7, 36u);
}

TEST(WorkspaceResponseLayout, CapabilitiesAnswerWithServiceValues) {
  // The numbers fall into three widths: 100, 20 and 1 fit in one byte, 1000 needs cd and two
  // bytes, and the two preview limits exceed 65535 and need ce and four bytes. Fields are given by
  // position, so reordering the struct would put numbers under other keys.
  WorkspaceCapabilities c{true, true, true, true, 100, 1000, 20, 524288, 1048576, 1};
  Bytes value = B().b({0x8a})
                    .s("files")
                    .b({0xc3})
                    .s("git_read")
                    .b({0xc3})
                    .s("git_write")
                    .b({0xc3})
                    .s("shell")
                    .b({0xc3})
                    .s("directory_page_size")
                    .b({0x64})
                    .s("directory_entry_limit")
                    .b({0xcd, 0x03, 0xe8})
                    .s("git_history_page_size")
                    .b({0x14})
                    .s("text_preview_limit")
                    .b({0xce, 0x00, 0x08, 0x00, 0x00})
                    .s("image_preview_limit")
                    .b({0xce, 0x00, 0x10, 0x00, 0x00})
                    .s("shell_limit")
                    .b({0x01});
  // Asserted before use, so that a slip in the hand-built bytes stops the test here instead of
  // looking like an encoder mismatch.
  ASSERT_EQ(value.size(), 167u);
  Bytes answer = answer_bytes(WorkspaceResponse(std::in_place_index<0>, c));
  EXPECT_EQ(answer, answer_head("capabilities").add(value).done());
  // The head adds 25 bytes to the 167: 1 for the map, 5 for kind, 13 for capabilities and 6 for
  // value.
  EXPECT_EQ(answer.size(), 192u);
}

TEST(WorkspaceResponseLayout, DirectoryAndSearchPages) {
  // An absent time drops its key altogether, so this entry has four keys and the header 84. The
  // next entry has time 0, which is a real value and keeps the key, giving 85.
  DirectoryEntry no_time{"a", "d/a", false, 10, std::nullopt};
  DirectoryEntry zero_time{"b", "d/b", true, 300, 0};
  Bytes e1 = B().b({0x84}).s("name").s("a").s("path").s("d/a").s("is_directory").b({0xc2}).s("size").b({0x0a});
  Bytes e2 = B().b({0x85})
                 .s("name")
                 .s("b")
                 .s("path")
                 .s("d/b")
                 .s("is_directory")
                 .b({0xc3})
                 .s("size")
                 .b({0xcd, 0x01, 0x2c})
                 .s("modified_unix_seconds")
                 .b({0x00});
  // Unlike an entry's time, a missing next_offset keeps its key and is written as nil, c0. The
  // page map therefore has five entries here, the same as when an offset is present.
  DirectoryPage page{"d", {no_time, zero_time}, std::nullopt, true, false};
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<1>, page)), answer_head("directory")
                                                                               .b({0x85})
                                                                               .s("path")
                                                                               .s("d")
                                                                               .s("entries")
                                                                               .b({0x92})
                                                                               .add(e1)
                                                                               .add(e2)
                                                                               .s("next_offset")
                                                                               .b({0xc0})
                                                                               .s("has_more")
                                                                               .b({0xc3})
                                                                               .s("capped")
                                                                               .b({0xc2})
                                                                               .done());
  // The same page is reused with an offset and without entries: 300 replaces c0 by cd 01 2c, and
  // the emptied list still appears, as 90.
  page.next_offset = 300;
  page.entries.clear();
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<1>, page)), answer_head("directory")
                                                                               .b({0x85})
                                                                               .s("path")
                                                                               .s("d")
                                                                               .s("entries")
                                                                               .b({0x90})
                                                                               .s("next_offset")
                                                                               .b({0xcd, 0x01, 0x2c})
                                                                               .s("has_more")
                                                                               .b({0xc3})
                                                                               .s("capped")
                                                                               .b({0xc2})
                                                                               .done());

  // Sixteen is the first count that no longer fits the one-byte array header, which ends at 15
  // (9f). The header becomes dc with the count in two bytes, 00 10.
  FileSearchPage search{std::vector<DirectoryEntry>(16, no_time), true};
  B want = answer_head("file_search").b({0x82}).s("entries").b({0xdc, 0x00, 0x10});
  // The builder is extended in place, one copy of the entry's bytes per element, so the closing
  // capped key can be added only after the loop.
  for (int i = 0; i < 16; ++i) want.add(e1);
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<2>, search)), want.s("capped").b({0xc3}).done());
}

TEST(WorkspaceResponseLayout, SixPreviewKinds) {
  // Wraps a preview as answer 3, so the outer kind is file. The preview's own kind sits in the
  // same map as its fields, with no value key between, and counts in the map header: a binary
  // preview with path and size gives 83.
  auto file = [](FilePreview p) { return answer_bytes(WorkspaceResponse(std::in_place_index<3>, std::move(p))); };
  EXPECT_EQ(
      file(BinaryPreview{"a.bin", 300}),
      answer_head("file").b({0x83}).s("kind").s("binary").s("path").s("a.bin").s("size").b({0xcd, 0x01, 0x2c}).done());
  // Four fields plus kind make 85. The content goes out as a string here, whereas an image's
  // content is written as bytes.
  EXPECT_EQ(file(TextPreview{"m.rs", "rust", "fn", false}), answer_head("file")
                                                                .b({0x85})
                                                                .s("kind")
                                                                .s("text")
                                                                .s("path")
                                                                .s("m.rs")
                                                                .s("language")
                                                                .s("rust")
                                                                .s("content")
                                                                .s("fn")
                                                                .s("truncated")
                                                                .b({0xc2})
                                                                .done());
  // An empty byte vector is written as an empty array, 90, and not as a bin of length zero, c4 00.
  // Height 70000 is 0x11170 and needs the four-byte form, while width 2 stays at one byte.
  EXPECT_EQ(file(ImagePreview{"i.png", "image/png", 2, 70000, {}, false}), answer_head("file")
                                                                               .b({0x87})
                                                                               .s("kind")
                                                                               .s("image")
                                                                               .s("path")
                                                                               .s("i.png")
                                                                               .s("mime")
                                                                               .s("image/png")
                                                                               .s("width")
                                                                               .b({0x02})
                                                                               .s("height")
                                                                               .b({0xce, 0x00, 0x01, 0x11, 0x70})
                                                                               .s("bytes")
                                                                               .b({0x90})
                                                                               .s("truncated")
                                                                               .b({0xc2})
                                                                               .done());
  // Content that is not empty switches to the bin form: 300 is above 255, so the header is c5 with
  // the length 01 2c. The comparison covers just the end of the message, since the keys ahead of
  // bytes are spelled out for the empty image.
  Bytes image = file(ImagePreview{"i.png", "image/png", 1, 1, Bytes(300, 0xab), true});
  Bytes tail = B().s("bytes").b({0xc5, 0x01, 0x2c}).add(Bytes(300, 0xab)).s("truncated").b({0xc3});
  // This has to be fatal: with a shorter output, end() minus the tail length would point before
  // the start of the vector in the next step.
  ASSERT_GE(image.size(), tail.size());
  EXPECT_EQ(Bytes(image.end() - static_cast<ptrdiff_t>(tail.size()), image.end()), tail);

  // One entry is without a time and the other has one, so the inner maps are 83 and 84. 1700000000
  // is 0x6553f100, five bytes with its ce marker.
  ArchivePreview archive{"x.zip", "zip", {{"d/", true, 0, std::nullopt}, {"f", false, 5, 1700000000}}, true};
  EXPECT_EQ(file(archive), answer_head("file")
                               .b({0x85})
                               .s("kind")
                               .s("archive")
                               .s("path")
                               .s("x.zip")
                               .s("format")
                               .s("zip")
                               .s("entries")
                               .b({0x92})
                               .b({0x83})
                               .s("path")
                               .s("d/")
                               .s("is_directory")
                               .b({0xc3})
                               .s("size")
                               .b({0x00})
                               .b({0x84})
                               .s("path")
                               .s("f")
                               .s("is_directory")
                               .b({0xc2})
                               .s("size")
                               .b({0x05})
                               .s("modified_unix_seconds")
                               .b({0xce, 0x65, 0x53, 0xf1, 0x00})
                               .s("has_more")
                               .b({0xc3})
                               .done());

  // Without a table_name the key is left out and the object's header is 83; the index below has
  // one and gets 84. columns is written in both cases, as 90 when the list is empty.
  DatabaseObject table{"t", "table", std::nullopt, {{"id", "INTEGER", false, true}}};
  DatabaseObject index{"ix", "index", std::string("t"), {}};
  Bytes table_bytes = B().b({0x83})
                          .s("name")
                          .s("t")
                          .s("kind")
                          .s("table")
                          .s("columns")
                          .b({0x91})
                          .b({0x84})
                          .s("name")
                          .s("id")
                          .s("declared_type")
                          .s("INTEGER")
                          .s("nullable")
                          .b({0xc2})
                          .s("primary_key")
                          .b({0xc3});
  // Adds up as 1 for the map, 7 for the name, 11 for the kind, 9 for columns with its array
  // header, and 54 for the single column, which is 1 + 8 + 22 + 10 + 13.
  EXPECT_EQ(table_bytes.size(), 82u);
  // The counter has to reach the length found by hand, and not merely agree with the encoder,
  // which could share the same mistake.
  EXPECT_EQ(testing::count([&](Writer& w) { write(w, table); }), 82u);
  // The preview and each object have a kind of their own; they sit in separate maps and do not
  // clash. Size 4096 is cd 10 00.
  EXPECT_EQ(file(DatabasePreview{"db.sqlite", "sqlite", 4096, {table, index}, false}), answer_head("file")
                                                                                           .b({0x86})
                                                                                           .s("kind")
                                                                                           .s("database")
                                                                                           .s("path")
                                                                                           .s("db.sqlite")
                                                                                           .s("format")
                                                                                           .s("sqlite")
                                                                                           .s("size")
                                                                                           .b({0xcd, 0x10, 0x00})
                                                                                           .s("objects")
                                                                                           .b({0x92})
                                                                                           .add(table_bytes)
                                                                                           .b({0x84})
                                                                                           .s("name")
                                                                                           .s("ix")
                                                                                           .s("kind")
                                                                                           .s("index")
                                                                                           .s("table_name")
                                                                                           .s("t")
                                                                                           .s("columns")
                                                                                           .b({0x90})
                                                                                           .s("has_more")
                                                                                           .b({0xc2})
                                                                                           .done());
  // Just the path and the two numbers travel, without content; together with kind that makes 84.
  EXPECT_EQ(file(TooLargePreview{"big", 5, 4}), answer_head("file")
                                                    .b({0x84})
                                                    .s("kind")
                                                    .s("too_large")
                                                    .s("path")
                                                    .s("big")
                                                    .s("size")
                                                    .b({0x05})
                                                    .s("limit")
                                                    .b({0x04})
                                                    .done());
}

TEST(WorkspaceResponseLayout, GitSummaryStatusAndMutation) {
  // old_path is absent yet written as nil, so the map still has four entries and the header 84.
  // This differs from the optional times, whose key disappears.
  GitChange added{"a.txt", std::nullopt, "added", true};
  Bytes change = encode([&](Writer& w) { write(w, added); });
  EXPECT_EQ(change, hex("84 a4 70 61 74 68 a5 61 2e 74 78 74 a8 6f 6c 64 5f 70 61 74 68 c0 a6 73 74 61 74 75 73 "
                        "a5 61 64 64 65 64 a6 73 74 61 67 65 64 c3"));

  // The counts sit around the width limits: 127 is the last one-byte number (7f), 128 and 200 need
  // cc and one more byte, and 70000 needs ce and four. The missing upstream is kept as nil.
  GitSummary summary{"main", std::nullopt, 0, 200, 70000, 127, 128, "f"};
  Bytes summary_bytes = B().b({0x88})
                            .s("branch")
                            .s("main")
                            .s("upstream")
                            .b({0xc0})
                            .s("ahead")
                            .b({0x00})
                            .s("behind")
                            .b({0xcc, 0xc8})
                            .s("staged_count")
                            .b({0xce, 0x00, 0x01, 0x11, 0x70})
                            .s("unstaged_count")
                            .b({0x7f})
                            .s("untracked_count")
                            .b({0xcc, 0x80})
                            .s("fingerprint")
                            .s("f");
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<4>, summary)),
            answer_head("git_summary").add(summary_bytes).done());
  // The mutation answer embeds the summary as a plain map, without the kind and value framing it
  // has as an answer of its own. The same bytes can therefore be appended in both places.
  EXPECT_EQ(
      answer_bytes(WorkspaceResponse(std::in_place_index<10>, GitMutationResult{"git-1-1", summary})),
      answer_head("git_mutation").b({0x82}).s("operation_id").s("git-1-1").s("summary").add(summary_bytes).done());

  // The fingerprint of "main" with no changes.
  GitStatus empty{"main", {}, "0d6e4079e36703ebd37c00722f5891d28b0e2811dc114b129215123adcce3605"};
  // The fingerprint has 64 characters, more than the 31 that a one-byte string header can hold, so
  // its header takes two bytes, d9 40. The empty list of changes stays in the map as 90.
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<5>, empty)), answer_head("git_status")
                                                                                .b({0x83})
                                                                                .s("branch")
                                                                                .s("main")
                                                                                .s("changes")
                                                                                .b({0x90})
                                                                                .s("fingerprint")
                                                                                .s(empty.fingerprint)
                                                                                .done());
}

TEST(WorkspaceResponseLayout, GitHistoryCommitRefsAndContentPages) {
  // The value of this answer is the array itself and not a map with a list inside, so 91 follows
  // the value key directly. In the ref, 85 opens the five entries name, short_name, kind, current
  // and oid.
  std::vector<GitRef> refs{{"refs/heads/main", "main", "local", true, "abc"}};
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<9>, refs)),
            answer_head("git_refs")
                .b({0x91})
                .add(hex("85 a4 6e 61 6d 65 af 72 65 66 73 2f 68 65 61 64 73 2f 6d 61 69 6e aa 73 68 6f 72 74 5f 6e "
                         "61 6d 65 a4 6d 61 69 6e a4 6b 69 6e 64 a5 6c 6f 63 61 6c a7 63 75 72 72 65 6e 74 c3 a3 6f "
                         "69 64 a3 61 62 63"))
                .done());
  // With no refs the value key is still written, followed by 90, unlike the ack, which has no
  // value key.
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<9>, std::vector<GitRef>{})),
            answer_head("git_refs").b({0x90}).done());

  // The bytes a default ContentPage has to give: empty bytes as 90, no cursor as c0, truncated
  // false as c2. The commit detail below uses them again for its diff.
  Bytes empty_page =
      hex("83 a5 62 79 74 65 73 90 ab 6e 65 78 74 5f 63 75 72 73 6f 72 c0 a9 74 72 75 6e 63 61 74 "
          "65 64 c2");
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<6>, ContentPage{})),
            answer_head("git_diff").add(empty_page).done());
  // Two bytes are enough to leave the empty-array form: the header is c4 02, then the raw bytes
  // follow. The cursor is a string, so 2 is written as a1 32 and not as the number 02.
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<6>, ContentPage{{'h', 'i'}, "2", true})),
            answer_head("git_diff")
                .b({0x83})
                .s("bytes")
                .b({0xc4, 0x02, 'h', 'i'})
                .s("next_cursor")
                .s("2")
                .s("truncated")
                .b({0xc3})
                .done());

  // 4294967296 is 2 to the power 32, one more than four bytes can hold, so the time takes cf and
  // eight bytes. The empty list is decorations and the full one parent_oids; both hold strings, so
  // swapping them would compile and show up only in the bytes.
  GitHistoryItem item{"o1", "o", "subj", "me", 4294967296ULL, {}, {"p1", "p2"}};
  Bytes item_bytes = B().b({0x87})
                         .s("oid")
                         .s("o1")
                         .s("short_oid")
                         .s("o")
                         .s("subject")
                         .s("subj")
                         .s("author")
                         .s("me")
                         .s("authored_at_unix_ms")
                         .b({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})
                         .s("decorations")
                         .b({0x90})
                         .s("parent_oids")
                         .b({0x92})
                         .s("p1")
                         .s("p2");
  // The absent cursor is kept as nil, so the page map has two entries. The default page in the
  // next check differs just in its empty list.
  EXPECT_EQ(
      answer_bytes(WorkspaceResponse(std::in_place_index<7>, GitHistoryPage{{item}, std::nullopt})),
      answer_head("git_history").b({0x82}).s("items").b({0x91}).add(item_bytes).s("next_cursor").b({0xc0}).done());
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<7>, GitHistoryPage{})),
            answer_head("git_history").b({0x82}).s("items").b({0x90}).s("next_cursor").b({0xc0}).done());

  // The detail nests an item, a list of changes and a content page, and writes them as the same
  // plain records they are elsewhere, with no kind around them.
  GitCommitDetail detail{item, "body", {{"a.txt", std::nullopt, "added", true}}, ContentPage{}};
  // body appears twice in a row, first as the key and then as the text. The bytes of the changed
  // path come from the encoder itself, so this check shows where the record sits; its layout is
  // spelled out in the summary test.
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<8>, detail)),
            answer_head("git_commit_detail")
                .b({0x84})
                .s("item")
                .add(item_bytes)
                .s("body")
                .s("body")
                .s("changed_paths")
                .b({0x91})
                .add(encode([&](Writer& w) { write(w, detail.changed_paths[0]); }))
                .s("diff")
                .add(empty_page)
                .done());
}

TEST(WorkspaceResponseLayout, ShellRecords) {
  ShellDescriptor d = sample_descriptor();
  // The values 80 and 24 are decimal here; a number below 128 is its own one-byte encoding (50 and
  // 18 in hex). exit_code comes last, which the tail comparison below depends on.
  Bytes d_bytes = B().b({0x87})
                      .s("shell_id")
                      .s("shell-1")
                      .s("title")
                      .s("title-1")
                      .s("cols")
                      .b({80})
                      .s("rows")
                      .b({24})
                      .s("last_output_seq")
                      .b({0})
                      .s("exited")
                      .b({0xc2})
                      .s("exit_code")
                      .b({0xc0});
  EXPECT_EQ(d_bytes.size(), 80u);
  EXPECT_EQ(encode([&](Writer& w) { write(w, d); }), d_bytes);
  EXPECT_EQ(testing::count([&](Writer& w) { write(w, d); }), 80u);

  // Exit codes take the shortest form: -1 lies within the one-byte negatives, which end at -32,
  // and is ff; -33 is just outside and becomes d0 df; -200 needs d1 and 65536 - 200 = 0xff38. A
  // positive code uses the unsigned form, so 200 is cc c8 although the field is signed.
  struct {
    std::optional<int32_t> code;
    Bytes tail;
  } codes[] = {{-1, {0xff}}, {200, {0xcc, 0xc8}}, {-200, {0xd1, 0xff, 0x38}}, {-33, {0xd0, 0xdf}}};
  for (const auto& k : codes) {
    ShellDescriptor e = d;
    e.exit_code = k.code;
    // 300 does not fit in one byte, so the value of cols grows from one byte to three and shifts
    // the fields after it.
    e.cols = 300;
    Bytes out = encode([&](Writer& w) { write(w, e); });
    Bytes want = B().s("exit_code").add(k.tail);
    // exit_code is the final key, so key and value can be compared from the end, whatever the
    // length of the fields before. The tail has at most 13 bytes and the record is far longer, so
    // the subtraction stays inside it.
    EXPECT_EQ(Bytes(out.end() - static_cast<ptrdiff_t>(want.size()), out.end()), want) << *k.code;
    Bytes cols = B().s("cols").b({0xcd, 0x01, 0x2c});
    // cols is in the middle of the record, so its bytes are searched for. std::search returns
    // end() when the run is missing, and inequality therefore means that key and value were found
    // together.
    EXPECT_NE(std::search(out.begin(), out.end(), cols.begin(), cols.end()), out.end());
  }

  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<11>, std::vector<ShellDescriptor>{d})),
            answer_head("shell_list").b({0x91}).add(d_bytes).done());
  // Sixteen records need the three-byte array header, hence 23 + 3 + 1280 = 1306 bytes. The size
  // alone is compared, as the record's bytes are checked above.
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<11>, std::vector<ShellDescriptor>(16, d))).size(),
            answer_head("shell_list").done().size() + 3 + 16 * 80);

  // last_output_seq occurs twice in the output, once in the descriptor's map and once in the
  // snapshot's own. Empty output is again 90.
  ShellSnapshot snap{d, 0, 0, {}, false};
  Bytes snap_bytes = B().b({0x85})
                         .s("descriptor")
                         .add(d_bytes)
                         .s("first_output_seq")
                         .b({0})
                         .s("last_output_seq")
                         .b({0})
                         .s("bytes")
                         .b({0x90})
                         .s("complete_screen")
                         .b({0xc2});
  // Indexes 12 and 13 hold the same type, so the type alone cannot select the alternative and the
  // index has to be given. It decides the kind name; the value bytes are the same for both.
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<12>, snap)),
            answer_head("shell_created").add(snap_bytes).done());
  EXPECT_EQ(answer_bytes(WorkspaceResponse(std::in_place_index<13>, snap)),
            answer_head("shell_snapshot").add(snap_bytes).done());
}

TEST(WorkspaceResponseLayout, FileSystemTextIsRepairedToUtf8) {
  // The byte ff cannot occur in UTF-8, so it is replaced by U+FFFD, which is ef bf bd, and the
  // valid text before it is kept. Name and path are both repaired.
  auto e = DirectoryEntry::from_fs("bad\xff", "d/bad\xff", false, 1, std::nullopt);
  EXPECT_EQ(e.name, "bad\xef\xbf\xbd");
  EXPECT_EQ(e.path, "d/bad\xef\xbf\xbd");
  // c3 opens a two-byte character whose second byte is missing at the end of the text; it too
  // becomes one replacement character.
  auto a = ArchiveEntry::from_fs("x\xc3", false, 1, -5);
  EXPECT_EQ(a.path, "x\xef\xbf\xbd");
  EXPECT_EQ(a.modified_unix_seconds, std::nullopt);  // before 1970: sent as absent
  // Time 0 is the boundary and is kept as a value, distinct from an absent time.
  EXPECT_EQ(ArchiveEntry::from_fs("x", false, 1, 0).modified_unix_seconds, 0u);
  // Both paths of a change go through the repair, including the optional old path when it is
  // given.
  auto g = GitChange::from_fs("n\xfe", std::string_view("o\xfe"), "renamed", true);
  EXPECT_EQ(g.path, "n\xef\xbf\xbd");
  EXPECT_EQ(g.old_path, "o\xef\xbf\xbd");
}

}  // namespace workspace_response_layout_test
}  // namespace qv::proto
