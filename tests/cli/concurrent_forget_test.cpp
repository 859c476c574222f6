// The built program, many copies at once on one recent.json: each `forget` that says it forgot a
// record must have removed it for good, whatever the others did meanwhile.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/recent_store.hpp"
#include "platform/piped_process.hpp"
#include "support/at_once.hpp"
#include "support/fs.hpp"

namespace qv::cli {
namespace concurrent_forget_test {

namespace fs = std::filesystem;
using namespace qv::app;
using testing::TempDir;

// Far beyond what one process needs even on a loaded machine under the sanitizers: the last of
// them waits out all the others' turns (about 35 s on two cores), below the suite's 300 s.
constexpr std::chrono::seconds kProcessLimit{240};

TEST(ForgetProcesses, ManyAtOnceEachKeepTheirRemoval) {
  constexpr int kRecords = 200;
  constexpr int kForgetting = 100;
  TempDir home;
  const fs::path recent = home / ".config/quorvane/recent.json";
  RecentList seeded;
  for (int i = 0; i < kRecords; ++i) {
    seeded.push_back(RecentRecord{"shell-p" + std::to_string(i),
                                  "shell",
                                  "sh",
                                  {},
                                  "/w/p" + std::to_string(i),
                                  "ws://r",
                                  static_cast<uint64_t>(1000 - i),
                                  1});
  }
  ASSERT_TRUE(save_recent_store(seeded, recent));

  struct Outcome {
    bool started = false;
    platform::PipedRun run;
    std::string failure;
  };
  std::vector<Outcome> outcomes(kForgetting);
  const std::vector<std::string> env = {"HOME=" + home.path().string(), "LANG=C", "PATH=/usr/bin:/bin"};
  platform::PipedRunOptions options;
  options.time_limit = kProcessLimit;
  qv::testing::run_at_once(kForgetting, [&](int i) {
    auto run = platform::run_piped(
        platform::SpawnRequest{
            QV_BINARY_DIR "/quorvane", {"forget", "shell-p" + std::to_string(2 * i)}, std::nullopt, env},
        options);
    if (!run) {
      outcomes[i].failure = run.error().error.message();
      return;
    }
    outcomes[i].started = true;
    outcomes[i].run = std::move(*run);
  });

  for (int i = 0; i < kForgetting; ++i) {
    const Outcome& o = outcomes[i];
    const std::string id = "shell-p" + std::to_string(2 * i);
    ASSERT_TRUE(o.started) << id << ": " << o.failure;
    ASSERT_EQ(o.run.end, platform::PipedRun::End::Exited) << "timed out after 240 s waiting for `forget " << id << "`";
    ASSERT_TRUE(o.run.out && o.run.err) << id;
    EXPECT_TRUE(o.run.status.success()) << id << ": " << o.run.err->bytes;
    EXPECT_EQ(o.run.out->bytes, "forgot " + id + "\n");
  }
  auto left = load_recent_store(recent);
  ASSERT_TRUE(left) << left.error().message();
  std::set<std::string> ids;
  for (const auto& r : *left) ids.insert(r.id);
  std::set<std::string> expected;
  for (int i = 1; i < kRecords; i += 2) expected.insert("shell-p" + std::to_string(i));
  EXPECT_EQ(ids, expected);
}

}  // namespace concurrent_forget_test
}  // namespace qv::cli
