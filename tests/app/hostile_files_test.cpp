// A FIFO planted where the program reads or appends one of its files (config.json, recent.json,
// a pairing session file, the log) must give a clear error at once, never block the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "app/config_store.hpp"
#include "app/recent_store.hpp"
#include "base/log.hpp"
#include "link/session_file.hpp"
#include "support/fs.hpp"

namespace qv::app {
namespace hostile_files_test {

namespace fs = std::filesystem;
using qv::testing::TempDir;

// Nothing opens the other end of these FIFOs, so an ordinary blocking open for reading or for
// writing would wait forever.
TEST(HostileFiles, AFifoInPlaceOfAStoreOrTheLogIsAClearErrorAtOnce) {
  TempDir tmp;
  const fs::path config = tmp / "config/quorvane/config.json";
  const fs::path recent = tmp / "config/quorvane/recent.json";
  const fs::path session = tmp / "project/.quorvane/session_shell.json";
  const fs::path log = tmp / "project/.quorvane/cli.log";
  const std::string fifo = "it is a FIFO, not a regular file";
  // Joins the message and its causes in order, so the comparison below covers the whole chain and
  // not just the outermost text.
  auto chain = [](const Error& e) {
    std::string s = e.message();
    for (const auto& c : e.causes()) s += ": " + c;
    return s;
  };
  struct Case {
    fs::path path;
    // Deferred because the FIFO does not exist yet when the table is built. Returning only the
    // error lets loaders with different result types share one table.
    std::function<std::optional<Error>()> open;
    std::string error;
  };
  const Case cases[] = {
      {config,
       [&] {
         auto r = load_config(config);
         return r ? std::nullopt : std::optional(r.error());
       },
       "failed to read " + config.string() + ": " + fifo},
      {recent,
       [&] {
         auto r = load_recent_store(recent);
         return r ? std::nullopt : std::optional(r.error());
       },
       "failed to read " + recent.string() + ": " + fifo},
      {session,
       [&] {
         auto r = link::load_pairing_session(session);
         return r ? std::nullopt : std::optional(r.error());
       },
       "failed to read pairing session " + session.string() + ": " + fifo},
      {log,
       [&] {
         // Takes the project directory, not the log's path; the expected error shows that
         // .quorvane/cli.log is found below it.
         auto r = LogFile::try_open(tmp / "project");
         return r ? std::nullopt : std::optional(r.error());
       },
       "failed to open log " + log.string() + ": " + fifo},
  };
  for (const auto& c : cases) {
    // The session and the log share a directory, which create_directories accepts when it already
    // exists.
    fs::create_directories(c.path.parent_path());
    ASSERT_EQ(::mkfifo(c.path.c_str(), 0600), 0) << c.path;
    std::optional<Error> error;
    // Must pass before `error` is read, since only a finished call has filled it in.
    ASSERT_TRUE(qv::testing::returns_within(c.path, [&] { error = c.open(); })) << c.path << " blocked the program";
    ASSERT_TRUE(error) << c.path;
    EXPECT_EQ(chain(*error), c.error);
  }
}

}  // namespace hostile_files_test
}  // namespace qv::app
