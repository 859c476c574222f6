/*
 * Tests the command that shows a saved pairing again, and the function that writes its QR image
 * and hands it to an opener. The command tests that need a session build it from fixture values,
 * save it in a temporary project and run the command against a fixed clock, so shifting the
 * creation time makes a session fresh or expired. Output, warnings and returned errors are checked
 * separately. Fake openers, planted links and a real git repository cover what happens around the
 * image file.
 */
#include "app/qr_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

#include "link/qr.hpp"
#include "link/session_file.hpp"
#include "hostile_layouts.hpp"
#include "link/test_util.hpp"
#include "support/fs.hpp"
#include "support/relay_test_util.hpp"
#include "support/scoped_env.hpp"

namespace qv::app {
using namespace qv::link;
namespace qr_command_test {

namespace fs = std::filesystem;
using link::testing::Fixture;
using link::testing::log_mark;
using link::testing::log_since;
using link::testing::TempDir;
using link::testing::unhex_array;
using qv::UiLanguage;

// Passed to the command as the current time, in seconds, so the limit of one day can be tested to
// the exact second.
constexpr uint64_t kNow = 1'800'000'000;

// The relay, room, public key and token are the values that kUri spells out, so a change here
// needs the same change there.
StoredPairingSession saved(uint64_t created, std::string kind = "shell") {
  StoredPairingSession s;
  s.created_at_unix = created;
  s.relay = "wss://relay.example/ws";
  s.room = std::string(Fixture::room);
  s.kind = std::move(kind);
  s.cli_private_key = Fixture::cli_private();
  s.cli_public_key = unhex_array<32>(Fixture::cli_public_hex);
  s.token = Fixture::token();
  return s;
}

// The streams are kept apart because the expiry warning belongs on err while out stays empty.
struct Run {
  Result<void> result;
  std::string out, err;
};

Run run(const QrCommandArgs& args, UiLanguage lang) {
  std::ostringstream out, err;
  auto r = run_qr_command(args, lang, out, err, kNow);
  return {std::move(r), out.str(), err.str()};
}

// The relay is percent-encoded, so :// reads %3A%2F%2F. The key and token are URL-safe base64
// without padding: 32 key bytes take 43 characters. The comparison is exact, so the order of the
// parameters matters too.
constexpr std::string_view kUri =
    "quorvane://pair?relay=wss%3A%2F%2Frelay.example%2Fws&room=room-ABCDEFGH_12"
    "&pubkey=B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw&token=oKGio6SlpqeoqaqrrK2urw&kind=shell";

TEST(QrCommand, PrintsUriAndCodeWhileTheSessionIsYoungerThanADay) {
  struct Case {
    UiLanguage lang;
    bool png;
    // An age of 86399 seconds is the last one still shown; the expiry test below uses 86400. For
    // the time in the future, a plain unsigned subtraction would wrap to a huge age and make the
    // session look expired.
    uint64_t created;
    std::string png_label;
  } cases[] = {
      {UiLanguage::English, false, kNow - 86399, ""},
      {UiLanguage::Chinese, false, kNow + 1000, ""},  // a creation time in the future is age 0
      {UiLanguage::English, true, kNow, "pairing QR PNG"},
      {UiLanguage::Chinese, true, kNow - 10, "配对二维码 PNG"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(save_pairing_session(pairing_session_path(dir.path(), "shell"), saved(c.created)).ok());
    auto r = run({dir.path(), "shell", c.png}, c.lang);
    ASSERT_TRUE(r.result.ok()) << r.result.error().message();
    // Rendered from an equal session rather than stored as text, so this test checks where the
    // code is printed and not how it is drawn.
    auto qr = render_pairing_qr_text(to_pairing_session(saved(c.created)));
    ASSERT_TRUE(qr.ok());
    std::string expected = std::string(kUri) + "\n" + *qr + "\n";
    // The name is built from the kind and the room. The same image is also expected as
    // latest-shell.png.
    fs::path png = dir.path() / ".quorvane" / "pairing" / "shell-room-ABCDEFGH_12.png";
    if (c.png) expected += c.png_label + ": " + png.string() + "\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    // Comparing with c.png checks both directions: a run without the option must leave no image
    // behind.
    EXPECT_EQ(fs::exists(png), c.png);
    EXPECT_EQ(fs::exists(dir.path() / ".quorvane" / "pairing" / "latest-shell.png"), c.png);
  }
}

TEST(QrCommand, PngRunPrunesDayOldImages) {
  TempDir dir;
  ASSERT_TRUE(save_pairing_session(pairing_session_path(dir.path(), "shell"), saved(kNow)).ok());
  fs::path pairing = dir.path() / ".quorvane" / "pairing";
  fs::create_directories(pairing);
  fs::path old_png = pairing / "shell-oldroom.png";
  fs::path young_png = pairing / "codex-young.png";
  // The limit is the same as for sessions: an image aged 86400 seconds goes and one aged 86399
  // stays. The younger one has another kind, so a run for shell must not clear it away either.
  for (const auto& [p, age] : {std::pair{old_png, 86400}, std::pair{young_png, 86399}}) {
    { std::ofstream(p) << "x"; }
    // Set only after the stream above has closed, as its write would renew the modification time.
    // The times count back from kNow because that is the clock the command is given.
    struct timespec times[2] = {{static_cast<time_t>(kNow - age), 0}, {static_cast<time_t>(kNow - age), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  auto r = run({dir.path(), "shell", true}, UiLanguage::English);
  ASSERT_TRUE(r.result.ok());
  EXPECT_FALSE(fs::exists(old_png));
  EXPECT_TRUE(fs::exists(young_png));
  EXPECT_TRUE(fs::exists(pairing / "shell-room-ABCDEFGH_12.png"));
}

TEST(QrCommand, ExpiredSessionOnlyWarns) {
  struct Case {
    UiLanguage lang;
    std::string warning;
  } cases[] = {
      {UiLanguage::English,
       "warning: this pairing session has expired; the URL and QR are not shown. Start a new `quorvane` session to "
       "generate a fresh one\n"},
      {UiLanguage::Chinese,
       "警告：这个配对会话已过期，不再显示配对链接与二维码；重新启动一次 `quorvane` 会话即可生成新的\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Exactly one day old, the first age that counts as expired.
    ASSERT_TRUE(save_pairing_session(pairing_session_path(dir.path(), "shell"), saved(kNow - 86400)).ok());
    auto r = run({dir.path(), "shell", true}, c.lang);
    // Expiry is a warning and not a failure, so the command still succeeds.
    ASSERT_TRUE(r.result.ok());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.warning);
    // Although an image was asked for, not even its directory may be created.
    EXPECT_FALSE(fs::exists(dir.path() / ".quorvane" / "pairing"));
  }
}

TEST(QrCommand, ErrorsForBadKindMissingAndBrokenFiles) {
  TempDir dir;
  // The project holds no session at all, so this also shows that the kind is checked before the
  // file is looked up.
  auto bad_kind = run({dir.path(), "Shell", false}, UiLanguage::English);
  ASSERT_FALSE(bad_kind.result.ok());
  EXPECT_EQ(bad_kind.result.error().message(), "invalid session kind `Shell`");
  EXPECT_EQ(bad_kind.result.error().causes().at(0), "session kind must start with a lowercase letter or digit");

  // The example starts a pairing of that kind in that project: a built-in kind is its own
  // subcommand, any other a `tool` of that name.
  const struct {
    std::string kind;
    // When false, the command must fall back on the current directory, and its example leaves out
    // --project.
    bool project_given;
    std::string example;  // {dir} is the project
  } examples[] = {
      {"codex", true, "quorvane codex --project {dir} --relay <url>"},
      {"codex", false, "quorvane codex --relay <url>"},
      {"shell", true, "quorvane shell --project {dir} --relay <url>"},
      {"my-agent.v2", true, "quorvane tool my-agent.v2 --cmd <command> --project {dir} --relay <url>"},
      {"nosuch", false, "quorvane tool nosuch --cmd <command> --relay <url>"},
  };
  const fs::path before = fs::current_path();
  // Makes the runs without a project look in the same empty directory, so one expected message
  // fits both forms.
  fs::current_path(dir.path());
  for (const auto& e : examples) {
    // The language is Chinese, yet the error is expected in English: it is not translated.
    auto missing =
        run({e.project_given ? std::optional<fs::path>(dir.path()) : std::nullopt, e.kind, false}, UiLanguage::Chinese);
    ASSERT_FALSE(missing.result.ok());
    std::string example = e.example;
    // The 5 is the length of {dir}. Examples without the placeholder stay as they are.
    if (auto at = example.find("{dir}"); at != std::string::npos) example.replace(at, 5, dir.path().string());
    EXPECT_EQ(missing.result.error().message(), "no pairing session for `" + e.kind + "` in " + dir.path().string() +
                                                    "; start one first, e.g. `" + example + "`");
  }
  fs::current_path(before);

  fs::path file = pairing_session_path(dir.path(), "codex");
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << "{"; }
  // The file holds a lone opening brace, so it exists but cannot be parsed. That must be told
  // apart from a missing session, and the error is only returned, with nothing printed on either
  // stream.
  auto broken = run({dir.path(), "codex", false}, UiLanguage::English);
  ASSERT_FALSE(broken.result.ok());
  EXPECT_EQ(broken.result.error().message(), "failed to parse pairing session " + file.string());
  EXPECT_EQ(broken.out + broken.err, "");
}

TEST(QrCommand, DefaultsToTheCurrentDirectory) {
  TempDir dir;
  ASSERT_TRUE(save_pairing_session(pairing_session_path(dir.path(), "shell"), saved(kNow)).ok());
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto r = run({std::nullopt, "shell", false}, UiLanguage::English);
  // Restored before the assertions, as a failing one leaves the test at once and would keep the
  // process in a directory that belongs to this test.
  fs::current_path(before);
  ASSERT_TRUE(r.result.ok());
  // Only the start is compared, since the QR text follows the link.
  EXPECT_EQ(r.out.substr(0, kUri.size()), kUri);
}

TEST(ShowPairingQrPng, PrintsWhereTheImageIsAndReportsOnlyRealOpenerFailures) {
  PairingSession s = to_pairing_session(saved(kNow));
  TempDir dir;
  fs::path png = dir.path() / ".quorvane" / "pairing" / "shell-room-ABCDEFGH_12.png";
  // A display is set so that each call gets as far as starting its opener. The openers hold a
  // pointer to this Env, so it has to outlive the calls.
  const qv::Env desktop = qv::Env::fixed({{"DISPLAY", ":0"}});
  const size_t mark = log_mark();

  std::ostringstream ok;
  // `true` ignores the image path and exits with success, standing in for a viewer that works.
  auto opened = show_pairing_qr_png(dir.path(), s, UiLanguage::Chinese, ok, ImageOpener{"true", &desktop});
  EXPECT_EQ(ok.str(), "\n二维码 PNG:\n  " + png.string() + "\n");
  EXPECT_TRUE(fs::exists(png));
  ASSERT_TRUE(opened);
  // The 20 seconds are an upper bound and not a delay; the wait ends as soon as the process does.
  EXPECT_TRUE(opened->wait_exit_for(std::chrono::seconds(20))) << "waiting for the opener `true` to end";

  // No opener installed: only logged, naming the opener rather than the image.
  std::ostringstream absent;
  // The image is still written and its path printed. The failure goes to the log alone, so the
  // stream must end after the path.
  EXPECT_FALSE(show_pairing_qr_png(dir.path(), s, UiLanguage::English, absent,
                                   ImageOpener{"qv-no-such-image-opener", &desktop}));
  EXPECT_EQ(absent.str(), "\nQR PNG:\n  " + png.string() + "\n");
  EXPECT_NE(log_since(mark).find("WARN quorvane: failed to open pairing QR PNG " + png.string() +
                                 ": cannot run qv-no-such-image-opener: No such file or directory (os error 2)\n"),
            std::string::npos)
      << log_since(mark);

  fs::path not_executable = dir.path() / "opener";
  { std::ofstream(not_executable) << "#!/bin/sh\n"; }
  ::chmod(not_executable.c_str(), 0600);
  std::ostringstream refused;
  // The file exists but has no execute bit, so starting it fails with error 13 rather than 2.
  // Unlike a missing opener, this failure is printed after the path.
  EXPECT_FALSE(
      show_pairing_qr_png(dir.path(), s, UiLanguage::English, refused, ImageOpener{not_executable.string(), &desktop}));
  EXPECT_EQ(refused.str(), "\nQR PNG:\n  " + png.string() + "\nfailed to open pairing QR PNG " + png.string() +
                               ": cannot run " + not_executable.string() + ": Permission denied (os error 13)\n");

  // The project is a file: the image cannot be written, and that is printed.
  fs::path blocker = dir.path() / "file";
  { std::ofstream(blocker) << "x"; }
  std::ostringstream failed;
  // The write fails before there is an image to name, so the usual heading with the path must be
  // absent. Error 20 comes from using a plain file as a directory.
  show_pairing_qr_png(blocker, s, UiLanguage::English, failed, ImageOpener{"true", &desktop});
  EXPECT_EQ(failed.str(), "failed to write pairing QR PNG: failed to read pairing QR directory " +
                              (blocker / ".quorvane" / "pairing").string() + ": failed to open " +
                              (blocker / ".quorvane").string() + ": Not a directory (os error 20)\n");
}

// A fake `xdg-open` first on PATH: records that it ran, with what as its standard streams and in
// which session, then prints the noise a real one prints without a display.
TEST(ShowPairingQrPng, TheOpenerRunsOnlyWithADisplayAndNeverReachesTheTerminal) {
  PairingSession s = to_pairing_session(saved(kNow));
  TempDir bin;
  const fs::path record = bin.path() / "ran";
  {
    // `set --` keeps the image path as $1 and appends the fields of /proc/$$/stat, which makes $2
    // the pid and $7 the session. $$ stays the script's own pid inside $(...), so the links read
    // are those of its real streams and not of the substitution's pipe. The record is written
    // under another name and then moved, so it appears only when complete.
    std::ofstream script(bin.path() / "xdg-open");
    script << "#!/bin/sh\n"
              "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
              "set -- \"$1\" $(cat /proc/$$/stat)\n"
              "printf 'ran %s\\nsession %s pid %s\\n%s\\n' \"$1\" \"$7\" \"$2\" \"$fds\" > '"
           << record.string() << ".tmp'\n"
           << "mv '" << record.string() << ".tmp' '" << record.string() << "'\n"
           << "echo 'xdg-open: no method available for opening' ; echo 'Error: no DISPLAY' >&2\n";
  }
  ::chmod((bin.path() / "xdg-open").c_str(), 0700);
  qv::testing::ScopedEnv path;
  // The old PATH stays behind the fake's directory because the script itself needs readlink, cat
  // and mv.
  path.set("PATH", bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));

  // Either display variable is enough to open the image, and one that is set but empty counts as
  // absent.
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    bool opens;
  };
  const Case cases[] = {
      {{{"DISPLAY", ":0"}}, true},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {{}, false},  // over SSH, on a console
      {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
  };
  for (const auto& c : cases) {
    TempDir project;
    // The record is shared by the cases; one left from an earlier case would make a case without a
    // display fail.
    fs::remove(record);
    const fs::path png = project.path() / ".quorvane" / "pairing" / "shell-room-ABCDEFGH_12.png";
    const qv::Env env = qv::Env::fixed(c.env);
    std::ostringstream err;
    auto opener = show_pairing_qr_png(project.path(), s, UiLanguage::English, err, ImageOpener{"xdg-open", &env});
    // The path is printed whether or not an opener starts, and none of the script's noise may show
    // up here.
    EXPECT_EQ(err.str(), "\nQR PNG:\n  " + png.string() + "\n");
    if (!c.opens) {
      EXPECT_FALSE(opener) << "an opener was started without a display";
      EXPECT_FALSE(fs::exists(record));
      continue;
    }
    ASSERT_TRUE(opener) << "no opener was started with a display";
    // The record can be read only once the script has ended, as moving it into place is among its
    // last steps.
    ASSERT_TRUE(opener->wait_exit_for(std::chrono::seconds(20))) << "waiting for the fake xdg-open to end";
    const std::string pid = std::to_string(opener->pid());
    // A session id equal to the pid means the opener leads a session of its own, apart from the
    // terminal's. The three /dev/null lines are its input, output and error streams.
    EXPECT_EQ(qv::testing::read_file(record),
              "ran " + png.string() + "\nsession " + pid + " pid " + pid + "\n/dev/null\n/dev/null\n/dev/null\n");
  }
}

TEST(QrCommand, PngRefusesLinksUnderTheStateDirectory) {
  for (int which = 0; which < testing::kHostileLayouts; ++which) {
    TempDir project, outside;
    auto layout = testing::plant_hostile_layout(which, project.path(), outside.path());
    // A valid session file: in the real .quorvane, or planted where the link leads.
    ASSERT_TRUE(save_pairing_session(
        layout.victim == outside.path() ? outside / "session_shell.json" : project / ".quorvane/session_shell.json",
        saved(kNow - 10)));
    // Listed again because the session file was saved after planting. In the layout where
    // .quorvane leads outside, that file would otherwise count as an entry added by the command.
    layout.before = testing::entries_of(layout.victim);
    auto r = run(QrCommandArgs{project.path(), "shell", true}, UiLanguage::English);
    ASSERT_FALSE(r.result) << layout.what;
    // Searched for within the chain, so the refusal may be wrapped in further context.
    EXPECT_NE(testing::chain_of(r.result.error()).find(testing::link_refusal(layout)), std::string::npos)
        << layout.what << ": " << testing::chain_of(r.result.error());
    // Only the image line is ruled out; this check says nothing about the link and code that a run
    // also prints.
    EXPECT_EQ(r.out.find("pairing QR PNG:"), std::string::npos) << layout.what;
    testing::expect_victim_untouched(layout);
  }
}

TEST(QrCommand, PngRefusesAnImageThatGitTracks) {
  TempDir project;
  ASSERT_TRUE(testing::run_git(project.path(), {"init", "-q"}));
  const std::string tracked = ".quorvane/pairing/latest-shell.png";
  qv::testing::write_file(project / tracked, "placeholder");
  // -f stages the file even if an ignore rule matches it. Being in the index is enough for git to
  // track it, so no commit is needed.
  ASSERT_TRUE(testing::run_git(project.path(), {"add", "-f", tracked}));
  ASSERT_TRUE(save_pairing_session(pairing_session_path(project.path(), "shell"), saved(kNow - 10)));
  auto r = run(QrCommandArgs{project.path(), "shell", true}, UiLanguage::English);
  ASSERT_FALSE(r.result);
  // The error names the exact command that untracks the file, with the project's path filled in.
  EXPECT_EQ(testing::chain_of(r.result.error()), "refusing to write pairing secrets to " +
                                                     (project / tracked).string() +
                                                     ": git tracks it; untrack it with `git -C " +
                                                     project.path().string() + " rm --cached -- " + tracked + "`");
  EXPECT_EQ(qv::testing::read_file(project / tracked), "placeholder");
  // Only latest-shell.png is tracked, yet the image named after the room must be missing too: the
  // refusal has to come before either is written.
  EXPECT_FALSE(fs::exists(project / ".quorvane/pairing/shell-room-ABCDEFGH_12.png"));
}

}  // namespace qr_command_test
}  // namespace qv::app
