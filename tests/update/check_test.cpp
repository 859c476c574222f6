// The launcher's background check: which manifest's answer wins, and that cancelling it never
// waits for curl.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "update/check.hpp"
#include "update_fixtures.hpp"

namespace qv::update {
namespace check_test {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::FakeCurl;

constexpr const char* kPrimary = "https://primary.example.test/update/cli.json";
constexpr const char* kFallback = "https://fallback.example.test/update/cli.json";

// Primary and fallback get different hosts, so the fake can answer, and the tests can count, each
// one separately.
UpdateSettings check_settings() {
  UpdateSettings s = testing::test_settings();
  s.primary_manifest_url = kPrimary;
  s.fallback_manifest_url = kFallback;
  return s;
}

// The entry carries a placeholder digest and no signature. That is enough here, because the
// notices expected below depend on the version and the extra fields alone.
std::string offering(const std::string& version, const std::string& extra = "") {
  const auto s = check_settings();
  return testing::manifest_json(
      version, {testing::Entry{s.target, "https://h/q", "00", std::nullopt, std::nullopt, std::nullopt}}, extra);
}

TEST(UpdateCheckTask, AsksTheFallbackWheneverNoNoticeCameAndKeepsTheFirstOutcomeIfItFails) {
  // A reply: the manifest text, or none for an unreachable host.
  using Reply = std::optional<std::string>;
  // An empty Reply registers nothing with the fake, which then answers as an unreachable host.
  // 0.1.6 is the version the test settings run, so that manifest offers nothing new.
  const Reply down, newer = offering("0.2.0"), newest = offering("0.3.0"), same = offering("0.1.6"),
                    broken = std::string("{\"schema\":"),
                    required = offering("0.2.0", R"(,"min_supported_version":"0.2")");
  const std::string primary_down =
      std::string("curl failed for ") + kPrimary + ": curl: (6) Could not resolve host: fake";
  struct Case {
    std::string what;
    Reply primary, fallback;
    std::optional<UpdateNotice> notice;
    std::optional<std::string> error;
    size_t fetches;
  };
  // A notice from the primary ends the check after one fetch; each other row makes two. An error
  // is expected only when neither manifest was usable, and it is the primary's: with the primary
  // down and the fallback broken, the curl error is reported, not the invalid manifest.
  const std::vector<Case> cases = {
      {"primary offers", newer, newest, UpdateNotice{"0.2.0", "0.1.6", false}, {}, 1},
      {"primary down, fallback offers", down, newest, UpdateNotice{"0.3.0", "0.1.6", false}, {}, 2},
      {"primary same, fallback offers", same, newer, UpdateNotice{"0.2.0", "0.1.6", false}, {}, 2},
      {"primary same, fallback down", same, down, std::nullopt, {}, 2},
      {"primary same, fallback broken", same, broken, std::nullopt, {}, 2},
      {"primary broken, fallback same", broken, same, std::nullopt, {}, 2},
      {"primary broken, fallback broken", broken, broken, std::nullopt, "invalid update manifest", 2},
      {"both down", down, down, std::nullopt, primary_down, 2},
      {"primary down, fallback broken", down, broken, std::nullopt, primary_down, 2},
      {"required", required, down, UpdateNotice{"0.2.0", "0.1.6", true}, {}, 1},
  };
  for (const auto& c : cases) {
    // A new fake for each row keeps the replies and the call count of one row out of the next.
    FakeCurl fake;
    if (c.primary) fake.reply(kPrimary, *c.primary);
    if (c.fallback) fake.reply(kFallback, *c.fallback);
    auto r = update_check_task(kPrimary, check_settings());
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().message(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().message();
      EXPECT_EQ(*r, c.notice) << c.what;
    }
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), c.fetches) << c.what;
    // Index 7 is the value after --max-time in curl's argument list; a change in the order of the
    // options before it moves this index.
    for (const auto& call : calls) EXPECT_EQ(call[7], "2") << c.what << ": the background limit is 2 s";
  }
}

TEST(UpdateCheckTask, ABuildWithoutAnUpdateKeyAsksNoHost) {
  for (const std::string key : {"", " \t\n"}) {
    FakeCurl fake;
    fake.reply(kPrimary, offering("0.2.0"));
    fake.reply(kFallback, offering("0.3.0"));
    UpdateSettings settings = check_settings();
    settings.pinned_key = key;
    auto r = update_check_task(kPrimary, settings);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, std::nullopt) << "a notice for an update this build cannot verify";
    EXPECT_TRUE(fake.calls().empty()) << "curl ran without a key";
  }
}

TEST(SpawnUpdateCheck, DeliversTheNoticeOnce) {
  FakeCurl fake;
  // The primary has no reply, so the notice can only come through the fallback. Its mandatory flag
  // is what turns the last field of the expected notice to true.
  fake.reply(kFallback, offering("0.2.0", R"(,"mandatory":true)"));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<UpdateNotice> got;
  // The handle is declared after the mutex, the condition variable and the list that its callback
  // uses, so it is destroyed before them.
  auto check = spawn_update_check(
      [&](const UpdateNotice& n) {
        std::lock_guard lock(mu);
        got.push_back(n);
        cv.notify_all();
      },
      check_settings());
  std::unique_lock lock(mu);
  // The predicate also covers a notice that arrived before the wait began, when the notify had no
  // one to wake.
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !got.empty(); })) << "no notice from the background check";
  EXPECT_EQ(got, (std::vector<UpdateNotice>{UpdateNotice{"0.2.0", "0.1.6", true}}));
}

TEST(SpawnUpdateCheck, CancellingNeverWaitsForCurlAndStopsIt) {
  FakeCurl fake;
  fake.reply(kPrimary, offering("0.2.0"), 0, "", 30);  // answers after 30 s
  std::atomic<int> delivered{0};
  auto check = spawn_update_check([&](const UpdateNotice&) { ++delivered; }, check_settings());
  // Waiting for curl's process id makes sure that the cancel below meets a running fetch and not a
  // check that has yet to start one.
  auto pid = fake.pid_for(kPrimary);
  ASSERT_TRUE(pid.has_value()) << "curl never started";
  auto start = std::chrono::steady_clock::now();
  check.cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "cancel waited for the 30 s fetch";
  // The check's own thread stops curl soon after.
  bool gone = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !gone && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that is not
    // yet reaped still exists, so state Z after the bracketed name in /proc counts as gone too.
    gone = ::kill(*pid, 0) != 0 ||
           testing::read_file("/proc/" + std::to_string(*pid) + "/stat").find(") Z") != std::string::npos;
  }
  EXPECT_TRUE(gone) << "curl " << *pid << " still runs after the check was cancelled";
  // Leaves time for a late callback or a fallback request to show up before both are ruled out.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(delivered.load(), 0);
  EXPECT_EQ(fake.urls(), std::vector<std::string>{kPrimary}) << "a cancelled check asks no fallback";
}

}  // namespace check_test
}  // namespace qv::update
