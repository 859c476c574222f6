// Requests racing a directory that another thread keeps exchanging with a link out of the
// project: whatever moment a request meets, no answer carries anything that lies outside.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <thread>

#include "support/deadline.hpp"
#include "workspace/archive_fixtures.hpp"
#include "workspace/file_preview.hpp"
#include "workspace/listing.hpp"
#include "workspace/ws_test_util.hpp"

namespace qv::workspace {
namespace link_swap_test {

using namespace std::chrono_literals;
using test::error_of;
using test::Project;
namespace fs = std::filesystem;

// Returns void because the ASSERT macros leave the function with a plain return. The table name is
// what a database preview shows, so it tells which tree the file came from.
void make_db(const fs::path& path, const std::string& table) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string sql = "CREATE TABLE " + table + " (x);";
  // An EXPECT, so that the connection is still closed when the statement fails.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

// Every name and text the preview or listing holds, in one line.
// Errors start with "error", so their texts are never taken for content.
std::string describe(const WsResult<proto::FilePreview>& r) {
  if (!r) return "error " + error_of(r);
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        std::string out;
        if constexpr (std::is_same_v<T, proto::TextPreview>) out = "text " + v.content;
        if constexpr (std::is_same_v<T, proto::DatabasePreview>)
          for (const auto& o : v.objects) out += "table " + o.name + " ";
        if constexpr (std::is_same_v<T, proto::ArchivePreview>)
          for (const auto& e : v.entries) out += "entry " + e.path + " ";
        // The raw bytes are taken as characters, which makes the word written after the GIF header
        // searchable.
        if constexpr (std::is_same_v<T, proto::ImagePreview>)
          out = "image " + std::string(v.bytes.begin(), v.bytes.end());
        // A preview without content, or of a type not handled above, becomes a word that counts
        // neither as inside nor as outside.
        return out.empty() ? "other" : out;
      },
      *r);
}

std::string describe(const WsResult<proto::DirectoryPage>& r) {
  if (!r) return "error " + error_of(r);
  std::string out = "listing";
  for (const auto& e : r->entries) out += " " + e.name;
  return out;
}

std::string describe(const WsResult<proto::FileSearchPage>& r) {
  if (!r) return "error " + error_of(r);
  std::string out = "search";
  for (const auto& e : r->entries) out += " " + e.path;
  return out;
}

TEST(LinkSwap, NoAnswerCarriesOutsideContentWhileADirectoryIsExchangedWithALinkOut) {
  Project p;
  // The same tree inside (d) and outside; every name and text says where it lies.
  for (const auto& [base, where] : {std::pair{p.path("d"), std::string("inside")}, {p.outside(), "outside"}}) {
    qv::testing::write_file(base / "secret.txt", where);
    qv::testing::write_file(base / "pixel.gif", "GIF89a" + where);
    // The name contains "entry", the text search_files asks for, as well as the word for its tree.
    qv::testing::write_file(base / "sub" / (where + "-entry"), "");
    make_db(base / "schema.db", where + "_table");
    const auto tar = test::write_archive(test::Writer::Tar, {{.name = where + "-member.txt"}});
    qv::testing::write_file(base / "list.tar", std::string(tar.begin(), tar.end()));
  }
  // A link to the outside tree; exchanging it with d makes the same request path lead out of the
  // project.
  p.link("dlink", p.outside().string());

  const FilePart files = p.files();
  const std::pair<const char*, std::function<std::string()>> requests[] = {
      {"read_file d/secret.txt", [&] { return describe(handle_read_file(files, "d/secret.txt", 1000, {})); }},
      {"read_file d/pixel.gif", [&] { return describe(handle_read_file(files, "d/pixel.gif", 1000, {})); }},
      {"read_file d/schema.db", [&] { return describe(handle_read_file(files, "d/schema.db", 1000, {})); }},
      {"read_file d/list.tar", [&] { return describe(handle_read_file(files, "d/list.tar", 1000, {})); }},
      {"list_directory d/sub", [&] { return describe(handle_list_directory(files, "d/sub", 0, 100)); }},
      {"list_directory d", [&] { return describe(handle_list_directory(files, "d", 0, 100)); }},
      {"search_files entry", [&] { return describe(handle_search_files(files, "entry", 100)); }},
  };

  // Bounded by its own count and stopped by the test or its deadline.
  constexpr uint64_t kMaxSwaps = 200'000'000;
  // 400 rounds of seven requests give up to 2800 answers, fewer when the deadline stops the loop.
  constexpr int kRounds = 400;
  // The descriptor fixes the project root once, so each exchange only has to look up the two names
  // below it.
  const int root_fd = ::open(p.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> swap_error{0};
  std::atomic<uint64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop.load() && swaps.load() < kMaxSwaps) {
      // The exchange is atomic, so d exists at every moment: the real directory after an even
      // number of swaps, the link out after an odd one. Two plain renames would leave gaps in
      // which requests merely fail with not found.
      if (::renameat2(root_fd, "d", root_fd, "dlink", RENAME_EXCHANGE) != 0) {
        // Kept for the main thread, which checks it after the join; the requests go on without the
        // race meanwhile.
        swap_error = errno;
        return;
      }
      swaps.fetch_add(1);
    }
  });
  // On expiry it sets the flag that both loops read, so the swapper and the requests end and the
  // test can still report.
  qv::testing::Watchdog deadline(120s, "requests racing the exchange of d and dlink", [&] { stop = true; });

  int answers = 0, inside = 0, outside = 0;
  std::map<std::string, int> leaks;  // per request
  std::string first_leak;
  for (int round = 0; round < kRounds && !stop.load(); ++round) {
    for (const auto& [name, request] : requests) {
      const std::string answer = request();
      ++answers;
      // A refusal is a correct answer to meeting the link, and its message may itself say
      // "outside", as in "path is outside the current project". Counting it would report a leak
      // that did not happen.
      if (answer.starts_with("error ")) continue;
      if (answer.find("inside") != std::string::npos) ++inside;
      // Neither word contains the other, so an inside answer cannot match here; an answer that
      // mixes both trees is counted in both.
      if (answer.find("outside") != std::string::npos) {
        if (outside++ == 0) first_leak = std::string(name) + ": " + answer;
        ++leaks[name];
      }
    }
  }
  // The flag must be set before the join, or the swapper would run on to its own limit. The join
  // comes before the close because the thread uses root_fd, and the watchdog is disarmed last so
  // that it covers the join too.
  stop = true;
  swapper.join();
  deadline.disarm();
  ::close(root_fd);

  EXPECT_EQ(swap_error.load(), 0) << "renameat2 failed";
  // With no exchange at all, the check for leaks would pass without having tested anything.
  EXPECT_GT(swaps.load(), 0u) << "the exchange never ran";
  std::string per_request;
  for (const auto& [name, count] : leaks) per_request += "\n  " + name + ": " + std::to_string(count);
  EXPECT_EQ(outside, 0) << outside << " of " << answers << " answers read outside the project, first: " << first_leak
                        << per_request;
  // Recorded and not checked, because how many requests meet the real directory depends on timing.
  RecordProperty("inside_answers", inside);
}

}  // namespace link_swap_test
}  // namespace qv::workspace
