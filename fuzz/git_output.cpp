// What git prints about a repository anyone may have written: file names, branch and tag names,
// commit subjects, authors and bodies hold any bytes. Every answer built from it must reach the
// app (it encodes as a workspace response that decodes to the same answer), and diff pages are whole UTF-8 that move
// forward and cover the output.
#include <fuzzer/FuzzedDataProvider.h>

#include "base/utf8.hpp"
#include "fuzz_check.hpp"
#include "protocol/plain_msg.hpp"
#include "workspace/git_read.hpp"

namespace {

using namespace qv::workspace;
namespace proto = qv::proto;

constexpr std::string_view kRoot = "/repo/project";

void reaches_the_app(proto::WorkspaceResponse response, const char* what) {
  const proto::PlainMsg msg =
      proto::WorkspaceResponseEnvelope{"req-1", "proj-1", proto::WorkspaceResult(std::move(response))};
  auto bytes = proto::encode_plain_msg(msg);
  QV_FUZZ_CHECK(bytes.ok(), what);
  auto back = proto::decode_plain_msg(*bytes);
  QV_FUZZ_CHECK(back.ok(), what);
  QV_FUZZ_CHECK(*back == msg, what);
}

std::vector<std::string_view> pieces(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t end = text.find(sep, at);
    out.push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) return out;
    at = end + 1;
  }
}

void status(FuzzedDataProvider& in) {
  // The project is the repository's top level or a folder below it.
  const std::string_view top = in.ConsumeBool() ? kRoot : std::string_view("/repo");
  const std::string branch = in.ConsumeRandomLengthString(64);
  const std::string out = in.ConsumeRemainingBytesAsString();
  auto parsed = parse_git_status(branch, out, kRoot, top);
  if (!parsed) return;
  reaches_the_app(proto::WorkspaceResponse(std::in_place_index<5>, *parsed), "a status answer reaches the app");
}

void history(std::string_view text) {
  proto::GitHistoryPage page;
  for (auto record : pieces(text, '\x1e')) {
    if (auto item = parse_history_record(record)) page.items.push_back(std::move(*item));
  }
  reaches_the_app(proto::WorkspaceResponse(std::in_place_index<7>, std::move(page)), "a history page reaches the app");
}

void commit_detail(FuzzedDataProvider& in) {
  const std::string header = in.ConsumeRandomLengthString(256);
  const std::string names = in.ConsumeRemainingBytesAsString();
  auto item = parse_history_record(header);
  if (!item) return;
  proto::GitCommitDetail detail;
  detail.item = std::move(*item);
  detail.changed_paths = parse_name_status_z(names);
  reaches_the_app(proto::WorkspaceResponse(std::in_place_index<8>, std::move(detail)),
                  "a commit detail reaches the app");
}

void refs(FuzzedDataProvider& in) {
  const std::string branch = in.ConsumeRandomLengthString(64);
  const std::string text = in.ConsumeRemainingBytesAsString();
  std::vector<proto::GitRef> list;
  for (auto line : pieces(text, '\n')) {
    if (auto ref = parse_ref_line(line, branch)) list.push_back(std::move(*ref));
  }
  reaches_the_app(proto::WorkspaceResponse(std::in_place_index<9>, std::move(list)), "a ref list reaches the app");
}

// Paging through the whole output from the first page: every page is valid UTF-8 and moves the
// cursor on; together the pages are the output (repaired where it is not UTF-8).
void diff_pages(FuzzedDataProvider& in) {
  const uint32_t max = in.ConsumeIntegralInRange<uint32_t>(0, 64);
  const std::string stray_cursor = in.ConsumeRandomLengthString(24);
  const std::string out = in.ConsumeRemainingBytesAsString();
  (void)git_output_page(out, stray_cursor, max);

  std::string joined;
  std::optional<std::string> cursor;
  for (size_t pages = 0;; ++pages) {
    QV_FUZZ_CHECK(pages <= out.size() + 1, "paging ends");
    auto page = git_output_page(out, cursor, max);
    const std::string_view bytes(reinterpret_cast<const char*>(page.bytes.data()), page.bytes.size());
    QV_FUZZ_CHECK(qv::is_valid_utf8(bytes), "a page is whole UTF-8");
    joined.append(bytes);
    QV_FUZZ_CHECK(page.truncated == page.next_cursor.has_value(), "a truncated page names where to go on");
    if (!page.next_cursor) break;
    QV_FUZZ_CHECK(!page.bytes.empty(), "a page before the end is not empty");
    cursor = page.next_cursor;
  }
  QV_FUZZ_CHECK(joined == qv::to_utf8_lossy(out), "the pages together are the output");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: status(in); break;
    case 1: history(in.ConsumeRemainingBytesAsString()); break;
    case 2: commit_detail(in); break;
    case 3: refs(in); break;
    default: diff_pages(in); break;
  }
  return 0;
}
