/*
 * Runs the command-line pairing flow, mostly against a loopback relay and a scripted app, and
 * checks what was printed, logged, sent and left on disk. FlowRun puts run_pair_and_run on its own
 * thread while the test thread plays the relay, the app or the user. The usual order is start,
 * wait_uri, an outside event, then finish, which joins the thread and yields the result. When the
 * app has joined, the flow hands the link and keys to a RelaySessionRunner; where no session
 * should begin, the runner fails with an "unexpected" message. The last tests cover the interrupt
 * wait and the cancellation check without FlowRun.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/recent_store.hpp"
#include "base/log.hpp"
#include "hostile_layouts.hpp"
#include "app/gui_host.hpp"
#include "support/line_host.hpp"
#include "app/pairing_flow.hpp"
#include "support/deadline.hpp"
#include "support/fs.hpp"
#include "support/line_host.hpp"
#include "link/relay_compat.hpp"
#include "link/relay_errors.hpp"
#include "link/secure_session.hpp"
#include "link/session_file.hpp"
#include "support/loopback_relay.hpp"
#include "support/relay_test_util.hpp"
#include "support/lock_holder.hpp"
#include "support/scripted_app.hpp"
#include "link/test_util.hpp"

namespace qv::app {
using namespace qv::link;
namespace relay_pairing_flow_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace qv::link::testing;
using namespace asio::experimental::awaitable_operators;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One run of the command-line flow on a thread of its own, with a project, a config directory,
// recorded back-off pauses and a Ctrl-C the test can press.
class FlowRun {
 public:
  // Members are initialised in the order they are declared, so config_ and bin_ must stay above
  // env_, which takes their paths. This environment keeps recent.json out of the user's own
  // configuration, and its PATH holds nothing but the directory with the fake program.
  FlowRun() : env_(qv::Env::fixed({{"XDG_CONFIG_HOME", config_.path().string()}, {"PATH", (bin_ / "bin").string()}})) {
    relay_test_log();
    // The program is resolved before the pairing starts: one that is installed.
    qv::testing::write_file(bin_ / "bin/agent-cli", "#!/bin/sh\n");
    // A lookup in PATH wants an executable file; without this permission the flow would end before
    // any pairing.
    fs::permissions(bin_ / "bin/agent-cli", fs::perms::owner_all);
    target_.program = "agent-cli";
    target_.args = {"--flag"};
    target_.kind = "codex";
    target_.project = project_.path();
  }
  // A failed ASSERT leaves the test early with the flow still waiting. Destroying a joinable
  // std::thread ends the whole process, so the interrupt is pressed first to let the flow return,
  // and then the thread is joined. After finish() there is nothing to do.
  ~FlowRun() {
    if (thread_.joinable()) {
      interrupt_.press();
      thread_.join();
    }
  }

  // Called on the flow's thread as the run starts, so sleeper_, init_log_ and health_timeout_ have
  // to be set before start(). The result points at err_ and env_, which outlive the run because
  // the thread is joined before the members go.
  PairingFlowIo io() {
    PairingFlowIo io;
    io.lang = qv::UiLanguage::English;
    io.err = &err_.stream();
    io.env = &env_;
    io.health_timeout = health_timeout_;
    io.sleeper = sleeper_ ? sleeper_ : pauses_.sleeper();
    io.interrupt = interrupt_.waiter();
    // By default nothing is opened: the flow is told that its log is the one this test binary
    // already uses.
    io.init_log = init_log_ ? init_log_ : [](const fs::path&) -> Result<std::optional<fs::path>> {
      return std::optional<fs::path>(relay_test_log());
    };
    // The standard command "true" does nothing and succeeds, so no image viewer opens during the
    // tests.
    io.image_opener = "true";
    return io;
  }

  // The relay goes in twice, as the argument and as part of the target that is later recorded.
  // result_ is written on the flow's thread and read after the join, which is why it has no lock.
  void start(const std::string& relay, RelaySessionRunner runner) {
    target_.relay = relay;
    thread_ = std::thread(
        [this, relay, runner = std::move(runner)] { result_.emplace(run_pair_and_run(target_, relay, runner, io())); });
  }
  // To be called once per start(): it joins the thread and moves the result out.
  Result<platform::ExitStatus> finish() {
    thread_.join();
    return std::move(*result_);
  }
  // For flows that end on their own before an app joins. Nothing here presses Ctrl-C, so a flow
  // that got as far as waiting for the app would block this call. A session that did start would
  // show up as the wrong error message.
  Result<platform::ExitStatus> run(const std::string& relay) {
    start(relay,
          [](PairedLink) -> asio::awaitable<Result<platform::ExitStatus>> { co_return fail("unexpected session"); });
    return finish();
  }

  // Waits for the line printed under the heading and parses it the way an app would. It is empty
  // when no such line came or when the line is not a pairing URI; tests print the output so far in
  // that case.
  std::optional<PairingUriFields> wait_uri() {
    auto line = err_.wait_line_after("Pairing URL:\n  ");
    return line ? parse_pairing_uri(*line) : std::nullopt;
  }

  qv::LaunchTarget target_;
  TempDir project_;
  TempDir config_;
  TempDir bin_;
  qv::Env env_;
  WatchedStream err_;
  RecordingSleeper pauses_;
  // When empty, pauses_ records the back-off instead.
  RelaySleeper sleeper_;
  std::chrono::milliseconds health_timeout_ = kHealthTimeout;
  ManualInterrupt interrupt_;
  std::function<Result<std::optional<fs::path>>(const fs::path&)> init_log_;  // the shared test log when empty
  std::thread thread_;
  // Empty until the flow has returned.
  std::optional<Result<platform::ExitStatus>> result_;
};

// What the session runner saw after the app joined.
struct Handover {
  std::string room;
  SessionKeys keys;
  std::optional<proto::PlainMsg> first_message;
  // Stays false unless the acknowledgement was both sealed and sent.
  bool answered = false;
};

// A stand-in for the relay session: opens the app's first message, answers its hello, and ends
// the way the build without a relay session does.
RelaySessionRunner recording_runner(std::shared_ptr<Handover> seen) {
  return [seen](PairedLink paired) -> asio::awaitable<Result<platform::ExitStatus>> {
    seen->room = paired.room_id;
    seen->keys = paired.keys;
    // Two sessions over the same keys, one for each direction: `in` opens what the app sends,
    // `out` seals what goes back.
    SecureSession in = new_secure_session(paired.room_id, paired.keys);
    SecureSession out = new_secure_session(paired.room_id, paired.keys);
    LinkMessage msg = co_await paired.link->next();
    // No step here reports a failure itself. A wrong message kind, a frame that can't be decoded
    // or one that doesn't open leaves first_message empty, and the test's own checks fail on that.
    if (msg.kind == LinkMessage::Kind::Binary) {
      auto frame = proto::decode_outer_frame(msg.bytes);
      if (frame) {
        auto opened = open_secure_frame(in, proto::Direction::AppToCli, *frame);
        // There are two levels to check: the call can fail, and it can succeed without a message.
        if (opened && *opened) seen->first_message = **opened;
      }
    }
    if (seen->first_message && std::holds_alternative<proto::HelloV2>(*seen->first_message)) {
      auto answer = negotiate_protocol(std::get<proto::HelloV2>(*seen->first_message));
      // Negotiation can also give something other than an acknowledgement; then nothing is sent
      // and `answered` stays false.
      if (auto* ack = std::get_if<proto::HelloAckV2>(&answer)) {
        auto sealed = encode_secure_frame(out, proto::Direction::CliToApp, proto::PlainMsg(*ack));
        if (sealed) {
          auto sent = co_await paired.link->send(std::move(*sealed));
          seen->answered = sent.ok();
        }
      }
    }
    // The fixed text lets a test tell that the runner ran to its end, as opposed to a flow that
    // failed before the handover.
    co_return fail("relay session is not available in this build");
  };
}

// Seals a hello as the app's first frame, in a fresh session. The function returns a value, so it
// can't use ASSERT; a failed sealing is recorded by EXPECT and gives an empty vector.
std::vector<uint8_t> sealed_hello(const std::string& room, const SessionKeys& app_keys) {
  SecureSession s = new_secure_session(room, app_keys);
  // Offers versions 1 and 2, so the answer shows which one the program picks.
  proto::HelloV2 hello{{1, 2},
                       {proto::ProtocolCapability::TerminalState, proto::ProtocolCapability::SnapshotRecovery,
                        proto::ProtocolCapability::Compression}};
  auto bytes = encode_secure_frame(s, proto::Direction::AppToCli, proto::PlainMsg(hello));
  EXPECT_TRUE(bytes);
  return bytes ? std::vector<uint8_t>(bytes->begin(), bytes->end()) : std::vector<uint8_t>{};
}

TEST(PairingFlow, PairsWithTheScriptedAppAndHandsOverTheLink) {
  LoopbackRelay relay;
  FlowRun run;
  auto seen = std::make_shared<Handover>();
  // Taken before the flow starts. The log is shared by the whole test binary, and log_since(mark)
  // narrows it to this run.
  const size_t mark = log_mark();
  run.start(relay.url(), recording_runner(seen));

  auto uri = run.wait_uri();
  ASSERT_TRUE(uri) << run.err_.text();
  EXPECT_EQ(uri->relay, relay.url());
  EXPECT_EQ(uri->kind, "codex");
  // The order matters: the app joins, then waits for the program's side to get the shared keys,
  // and can seal its hello only after that. Reading the answer before finish() shows that the link
  // was still in use after the handover.
  ScriptedApp app;
  app.join(*uri);
  const SessionKeys app_keys = app.await_cli();
  app.send(sealed_hello(uri->room, app_keys));
  auto answer_bytes = app.read();

  auto result = run.finish();
  // An error is the expected end here, since recording_runner finishes with one.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "relay session is not available in this build");

  // Both sides hold the same keys, and the link still carries sealed messages after the handover.
  EXPECT_EQ(seen->room, uri->room);
  EXPECT_EQ(seen->keys, app_keys);
  ASSERT_TRUE(seen->first_message);
  EXPECT_TRUE(std::holds_alternative<proto::HelloV2>(*seen->first_message));
  EXPECT_TRUE(seen->answered);
  // The app's side opens the answer with its own keys, so matching keys are shown by use and not
  // just by comparison.
  SecureSession app_in = new_secure_session(uri->room, app_keys);
  auto answer_frame = proto::decode_outer_frame(answer_bytes);
  ASSERT_TRUE(answer_frame);
  auto answer = open_secure_frame(app_in, proto::Direction::CliToApp, *answer_frame);
  ASSERT_TRUE(answer && *answer);
  ASSERT_TRUE(std::holds_alternative<proto::HelloAckV2>(**answer));
  // The higher of the two versions offered.
  EXPECT_EQ(std::get<proto::HelloAckV2>(**answer).selected_protocol_version, 2);

  // The session file holds the pairing the URI shows, owner-only.
  const fs::path session_path = run.project_.path() / ".quorvane" / "session_codex.json";
  auto stored = load_pairing_session(session_path);
  // Loading can fail, or succeed and find no session; both have to be ruled out before the fields
  // are read.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->relay, relay.url());
  EXPECT_EQ((*stored)->room, uri->room);
  EXPECT_EQ((*stored)->kind, "codex");
  EXPECT_EQ((*stored)->cli_public_key, uri->cli_public);
  EXPECT_EQ(std::vector<uint8_t>((*stored)->token.begin(), (*stored)->token.end()), uri->token);
  // The stored private key must belong to the public key in the URI, otherwise a session resumed
  // from the file could not be the one the app paired with.
  EXPECT_EQ(x25519_public_key((*stored)->cli_private_key), uri->cli_public);
  struct stat st {};
  ASSERT_EQ(::stat(session_path.c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(run.project_.path() / ".gitignore").find(".quorvane/\n"), std::string::npos);

  // recent.json gained the launch.
  auto recent = qv::app::load_recent_store(run.config_.path() / "quorvane" / "recent.json");
  ASSERT_TRUE(recent) << recent.error().message();
  ASSERT_EQ(recent->size(), 1u);
  EXPECT_EQ(recent->at(0).program, "agent-cli");
  EXPECT_EQ(recent->at(0).args, std::vector<std::string>{"--flag"});
  EXPECT_EQ(recent->at(0).kind, "codex");
  EXPECT_EQ(recent->at(0).relay, relay.url());
  EXPECT_EQ(recent->at(0).use_count, 1u);

  // The output in its order; the log names the pairing URL line but never the URL or token.
  const std::string out = run.err_.text();
  const std::string expected_start =
      "Quorvane pairing\n\nLogs:\n  " + relay_test_log().string() + "\n\nPairing URL:\n  quorvane://pair?relay=";
  // rfind with position 0 finds a match at the very start or none, which makes it a prefix test.
  // The URI is cut after "relay=" because the rest changes with each run.
  EXPECT_EQ(out.rfind(expected_start, 0), 0u) << out;
  EXPECT_NE(out.find("\nQR PNG:\n  "), std::string::npos) << out;
  // The log may say that a URL was shown, but neither the URL nor the room may appear in it.
  const std::string log = log_since(mark);
  EXPECT_NE(
      log.find(
          "INFO quorvane: secure pairing URL shown for a codex session (not logged: it holds the pairing token)\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("secure pairing URL:\n"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO quorvane: secure session established\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(uri->room), std::string::npos) << log;
  EXPECT_EQ(log.find("quorvane://"), std::string::npos) << log;
  // One join means the pairing needed no reconnection.
  ASSERT_EQ(relay.cli_joins().size(), 1u);
}

TEST(PairingFlow, TheEstablishedSessionNamesTheGuiSessionAndReportsSyncing) {
  relay_test_log();
  qv::testing::LineHost host;
  // Both values need treatment before they are used: the quote in the token must be escaped in the
  // JSON, and the slash in the session id is dropped, so "ab/c" is logged as "abc".
  GuiBridgeHost gui(qv::Env::fixed({{"QUORVANE_GUI_BRIDGE", "1"},
                                    {"QUORVANE_GUI_STATE_ADDR", host.addr()},
                                    {"QUORVANE_GUI_STATE_TOKEN", "a\"b"},
                                    {"QUORVANE_GUI_SESSION_ID", "ab/c"}}));
  const size_t mark = log_mark();
  log_session_established(gui);
  // The line break is a literal of its own because a raw string would keep \n as two characters.
  EXPECT_EQ(host.wait_line(0, 0).text, R"({"token":"a\"b","snapshot":{"revision":1,"state":"syncing"}})"
                                       "\n");
  const std::string log = log_since(mark);
  EXPECT_NE(log.find("INFO quorvane: secure session established gui_session=abc\n"), std::string::npos) << log;
}

TEST(PairingFlow, AFailedFirstConnectionEndsTheRunBeforeAnythingIsSaved) {
  // A relay is started and stopped again just to learn a port on which nothing listens any more,
  // so the connection is refused at once.
  uint16_t closed_port;
  {
    LoopbackRelay gone;
    closed_port = gone.port();
  }
  FlowRun run;
  const std::string relay = "ws://127.0.0.1:" + std::to_string(closed_port);
  auto result = run.run(relay);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "initial relay connection failed; agent-cli was not started. Start or check the relay, then run quorvane "
            "again");
  ASSERT_FALSE(result.error().causes().empty());
  // Only the start of the cause is compared, as the rest of it depends on the port.
  EXPECT_EQ(result.error().causes()[0].rfind("failed to connect relay ws://127.0.0.1:", 0), 0u);
  // The title and the log path are printed before the connection is tried; the URL is not, and no
  // session file is left behind.
  EXPECT_EQ(run.err_.text(), "Quorvane pairing\n\nLogs:\n  " + relay_test_log().string() + "\n");
  EXPECT_FALSE(fs::exists(run.project_.path() / ".quorvane" / "session_codex.json"));
}

TEST(PairingFlow, AnIncompatibleRelayStopsThePairingBeforeAnythingIsShown) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The cases differ in which side is too old. Protocol 0 is below what this program speaks, so
  // the relay needs the upgrade; protocol 2 is above it, with no minimum version given, hence
  // "unknown". In the third the minimum 0.2.0 is above 0.1.6, and the escape character in the
  // relay's version is removed from the message, so a relay can't send control sequences to the
  // terminal.
  const Case cases[] = {
      {R"({"status":"ok","version":"0.0.1","protocol_version":0})",
       "Upgrade the relay server: 0.0.1 (unsupported relay protocol 0)"},
      {R"({"status":"ok","version":"0.4","protocol_version":2})",
       "Upgrade quorvane CLI: quorvane CLI 0.1.6 requires at least unknown (server 0.4)"},
      {R"({"status":"ok","version":"0.4\u001b[2J","min_cli_version":"0.2.0"})",
       "Upgrade quorvane CLI: quorvane CLI 0.1.6 requires at least 0.2.0 (server 0.4[2J)"},
  };
  for (const auto& c : cases) {
    LoopbackRelayOptions options;
    options.health_body = c.body;
    LoopbackRelay relay(options);
    FlowRun run;
    auto result = run.run(relay.url("/ws"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    // The refusal comes before the title is printed and before a join is sent.
    EXPECT_EQ(run.err_.text(), "");
    EXPECT_TRUE(relay.cli_joins().empty());
  }

  FlowRun empty;
  // Spaces and a tab count as an empty command. The error is about the command and not about the
  // connection, so this check runs before the relay is contacted.
  empty.target_.program = "  \t";
  auto r = empty.run("ws://127.0.0.1:1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "target command cannot be empty");
}

TEST(PairingFlow, ABadRelayAddressEndsTheRunBeforeTheRelayIsAskedAnything) {
  LoopbackRelay relay;
  const std::string port = std::to_string(relay.port());
  const std::pair<std::string, std::string> cases[] = {
      {"", "the relay address is empty; give a ws:// or wss:// URL"},
      {"relay.example", "relay address `relay.example` must start with ws:// or wss://"},
      // The prefilled address with another typed after it: the relay would get the rest as its target.
      {relay.url("ws://x.invalid:1"), "relay address `" + relay.url("ws://x.invalid:1") + "` has the port `" + port +
                                          "ws:`; a port is a number from 1 to 65535"},
  };
  for (const auto& [address, message] : cases) {
    FlowRun run;
    run.start(address, [](PairedLink) -> asio::awaitable<Result<platform::ExitStatus>> {
      co_return fail("unexpected session");
    });
    // Taken as an address, it would wait for the app: Ctrl-C ends that wait.
    qv::testing::Watchdog deadline(std::chrono::seconds(30), "the pairing flow to refuse `" + address + "`",
                                   [&run] { run.interrupt_.press(); });
    auto result = run.finish();
    // Reached once the flow has ended; without it the watchdog could still press the interrupt
    // later.
    deadline.disarm();
    ASSERT_FALSE(result) << address;
    EXPECT_EQ(result.error().message(), message);
    // The cause is printed just when the check fails, so indexing the list is fine even though it
    // is normally empty.
    EXPECT_TRUE(result.error().causes().empty()) << result.error().causes()[0];
    EXPECT_EQ(run.err_.text(), "") << address;
    EXPECT_FALSE(fs::exists(run.project_.path() / ".quorvane")) << address;
  }
  // Counted over all the cases: not one of them asked for the health status or opened a connection
  // as a client.
  EXPECT_EQ(relay.health_requests(), 0u);
  EXPECT_TRUE(relay.cli_targets().empty());
}

TEST(PairingFlow, ASilentHealthEndpointIsNoVerdictAndARelayErrorEndsTheWait) {
  LoopbackRelayOptions options;
  options.health = LoopbackRelayOptions::Health::Silent;
  LoopbackRelay relay(options);
  FlowRun run;
  // Short, because the run has to sit through the whole timeout. A health check without an answer
  // says nothing about compatibility, so the pairing goes on and the URL appears.
  run.health_timeout_ = std::chrono::milliseconds(300);
  run.start(relay.url(),
            [](PairedLink) -> asio::awaitable<Result<platform::ExitStatus>> { co_return fail("unexpected"); });
  ASSERT_TRUE(run.wait_uri());
  // The error frame needs a joined connection to travel on.
  ASSERT_TRUE(relay.wait_cli_joins(1));
  // The line break at the end of the relay's text is there to be removed: the message below ends
  // in "busy". The error ends the wait even though it is marked as retryable.
  auto frame = proto::encode_outer_frame(proto::ErrorFrame{"busy\r\n", proto::RelayErrorCode::RateLimited});
  ASSERT_TRUE(frame);
  relay.send_to_cli(*frame);
  auto result = run.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "relay rejected connection (rate_limited retryable): busy");
  EXPECT_EQ(relay.health_requests(), 1u);
}

TEST(PairingFlow, ReconnectsWhileWaitingAndTheSameQrStillPairs) {
  LoopbackRelay relay;
  FlowRun run;
  // Filled on the flow's thread and read after finish() has joined it.
  std::vector<std::chrono::seconds> pauses;
  // The relay refuses the first two attempts and is back during the third pause.
  run.sleeper_ = [&](std::chrono::seconds s) -> asio::awaitable<void> {
    pauses.push_back(s);
    if (pauses.size() == 3) relay.set_refusing(false);
    co_return;
  };
  auto seen = std::make_shared<Handover>();
  const size_t mark = log_mark();
  run.start(relay.url(), recording_runner(seen));
  auto uri = run.wait_uri();
  ASSERT_TRUE(uri);
  ASSERT_TRUE(relay.wait_cli_joins(1));

  // Frames the wait cannot use: garbage, the program's own join replayed as a peer, a ping.
  relay.send_to_cli({0xc1, 0x00});
  auto own = proto::decode_outer_frame(relay.cli_joins()[0]);
  ASSERT_TRUE(own);
  // The program's own join has all the fields of a peer announcement. Sent back, it must be turned
  // down because its role is not the app's.
  const auto& join = std::get<proto::JoinFrame>(*own);
  auto replay = proto::encode_outer_frame(
      proto::PeerJoinedFrame{join.role, join.device_pubkey, join.pairing_token_proof, join.connection_salt});
  relay.send_to_cli(*replay);
  relay.send_to_cli(*proto::encode_outer_frame(proto::PingFrame{}));

  // Refusing is switched on before the drop. The other way round, the flow could reconnect before
  // the relay began to refuse, and no pause would be counted.
  relay.set_refusing(true);
  relay.drop_cli();
  // A second join means the reconnection is complete, so the app can now use the URI printed
  // before the drop.
  ASSERT_TRUE(relay.wait_cli_joins(2));

  ScriptedApp app;
  app.join(*uri);
  const SessionKeys app_keys = app.await_cli();
  app.send(sealed_hello(uri->room, app_keys));
  (void)app.read();
  auto result = run.finish();
  EXPECT_EQ(result.error().message(), "relay session is not available in this build");
  EXPECT_EQ(seen->keys, app_keys);

  // The pauses double: 1, 2 and 4 seconds.
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(4)}));
  auto joins = relay.cli_joins();
  ASSERT_EQ(joins.size(), 2u);
  // Compared byte for byte. A reconnect with fresh keys or a fresh salt would make the QR code
  // already on the screen useless.
  EXPECT_EQ(joins[0], joins[1]);  // same room, keys, proofs and salt

  const std::string log = log_since(mark);
  // Entries without a final line break end in text that depends on the system or the port, so they
  // are matched by their beginning.
  for (const char* line : {
           "WARN quorvane: ignoring unusable frame while waiting for app: malformed relay frame: ",
           "WARN quorvane: ignoring unusable frame while waiting for app: unverified peer_joined ignored: expected app "
           "peer, got Cli\n",
           "WARN quorvane: relay transport closed before app joined; reconnecting and keeping pairing QR active\n",
           "WARN quorvane: relay reconnect attempt 1 failed before app join: failed to connect relay ws://",
           "WARN quorvane: relay reconnect attempt 2 failed before app join: ",
           "INFO quorvane: reconnected to relay while waiting for app join\n",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The third attempt worked and so must not be logged as failed.
  EXPECT_EQ(log.find("relay reconnect attempt 3"), std::string::npos) << log;
}

TEST(PairingFlow, CtrlCEndsTheFlowWhileConnectingOrWaiting) {
  {
    SilentListener silent;
    FlowRun run;
    // The listener does not answer the health check either; the short timeout gets the flow past
    // that stage and on to connecting.
    run.health_timeout_ = std::chrono::milliseconds(300);
    run.start("ws://127.0.0.1:" + std::to_string(silent.port()),
              [](PairedLink) -> asio::awaitable<Result<platform::ExitStatus>> { co_return fail("unexpected"); });
    ASSERT_TRUE(run.err_.wait_line_after("Quorvane pairing"));  // past the health check
    run.interrupt_.press();
    auto result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cancelled by user");
    EXPECT_TRUE(is_cancelled_by_user(result.error()));
    // The session file is written after the first connection succeeds, so an interrupt during
    // connecting leaves none.
    EXPECT_FALSE(fs::exists(run.project_.path() / ".quorvane" / "session_codex.json"));
  }
  {
    LoopbackRelay relay;
    FlowRun run;
    run.start(relay.url(),
              [](PairedLink) -> asio::awaitable<Result<platform::ExitStatus>> { co_return fail("unexpected"); });
    ASSERT_TRUE(run.wait_uri());
    run.interrupt_.press();
    auto result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cancelled by user");
    // Here the URL was already shown, so the session had been saved, and cancelling the wait does
    // not delete it.
    EXPECT_TRUE(fs::exists(run.project_.path() / ".quorvane" / "session_codex.json"));
  }
}

// Each QR image holds its pairing's token: a new pairing leaves of its kind only its own image
// and the latest copy, and the images of other kinds alone.
TEST(PairingFlow, ANewPairingRemovesTheOlderImagesOfItsKind) {
  LoopbackRelay relay;
  TempDir project;
  std::map<std::string, std::string> rooms;  // kind -> room of its last pairing
  // "codex-x" comes first on purpose: its image name also begins with "codex-", so a removal that
  // went by that prefix alone would delete it when "codex" is paired.
  for (const std::string kind : {"codex-x", "codex", "codex", "shell", "codex"}) {
    SCOPED_TRACE("pairing " + kind);
    FlowRun run;
    run.target_.kind = kind;
    run.target_.project = project.path();
    run.start(relay.url(),
              [](PairedLink) -> asio::awaitable<Result<platform::ExitStatus>> { co_return fail("unexpected"); });
    auto uri = run.wait_uri();
    ASSERT_TRUE(uri) << "waited for the pairing URL\n" << run.err_.text();
    // The interrupt has to wait until the image is written, or the run would leave nothing to
    // compare.
    ASSERT_TRUE(run.err_.wait_line_after("QR PNG:\n  ")) << "waited for the QR image\n" << run.err_.text();
    run.interrupt_.press();
    (void)run.finish();
    // A later pairing of the same kind overwrites the entry, so just its last room is expected.
    rooms[kind] = uri->room;
  }
  std::set<std::string> images;
  for (const auto& e : fs::directory_iterator(project / ".quorvane/pairing"))
    images.insert(e.path().filename().string());
  std::set<std::string> expected;
  // Three kinds with two files each: six images remain from five pairings.
  for (const auto& [kind, room] : rooms) expected.insert({kind + "-" + room + ".png", "latest-" + kind + ".png"});
  EXPECT_EQ(images, expected);
}

TEST(PairingFlow, RefusesLinksUnderTheStateDirectory) {
  LoopbackRelay relay;
  for (int which = 0; which < testing::kHostileLayouts; ++which) {
    FlowRun run;
    // The links planted in the project lead here, so a write that followed one would change
    // something outside the project.
    TempDir outside;
    auto layout = testing::plant_hostile_layout(which, run.project_.path(), outside.path());
    auto result = run.run(relay.url());
    ASSERT_FALSE(result) << layout.what;
    // The whole chain of messages is compared, so a run that failed for another reason does not
    // pass as a refusal.
    EXPECT_EQ(testing::chain_of(result.error()), testing::link_refusal(layout)) << layout.what;
    EXPECT_EQ(run.err_.text().find("Pairing URL"), std::string::npos) << layout.what << run.err_.text();
    testing::expect_victim_untouched(layout);
  }
}

TEST(PairingFlow, NothingOfThePairingCanBeCommittedWhateverTheRepositorySays) {
  LoopbackRelay relay;
  for (int which = 0; which < testing::kGitLayouts; ++which) {
    FlowRun run;
    run.target_.kind = "shell";
    const fs::path project = run.project_.path();
    auto layout = testing::plant_git_layout(which, project);
    ASSERT_TRUE(layout) << testing::chain_of(layout.error());
    // The real log, in the project (without taking the process-wide log of this test binary).
    run.init_log_ = [](const fs::path& p) -> Result<std::optional<fs::path>> {
      auto opened = qv::LogFile::try_open(p);
      if (!opened) return fail(std::move(opened).error());
      (*opened)->write("INFO", "written while pairing");
      return std::optional<fs::path>((*opened)->path());
    };
    // Kept for comparison: a tracked file must have the same text after the refusal.
    const std::string placeholder = layout->tracked.empty() ? "" : read_file(project / layout->tracked);
    // Without a tracked file the pairing goes through and then waits for an app, so it needs the
    // interrupt. With one it ends by itself, and run() is enough.
    if (layout->tracked.empty()) {
      run.start(relay.url(),
                [](PairedLink) -> asio::awaitable<Result<platform::ExitStatus>> { co_return fail("unexpected"); });
      ASSERT_TRUE(run.wait_uri()) << layout->what << run.err_.text();
      run.interrupt_.press();
      (void)run.finish();
      EXPECT_TRUE(fs::exists(project / ".quorvane/session_shell.json")) << layout->what;
      EXPECT_TRUE(fs::exists(project / ".quorvane/pairing/latest-shell.png")) << layout->what;
      EXPECT_TRUE(fs::exists(project / ".quorvane/cli.log")) << layout->what;
      if (layout->ships_self_ignore_dir) {
        // A safety net that cannot be laid stops nothing; the log says why.
        EXPECT_TRUE(fs::is_directory(project / ".quorvane/.gitignore")) << layout->what;
        EXPECT_NE(read_file(project / ".quorvane/cli.log")
                      .find("WARN quorvane: could not write " + (project / ".quorvane/.gitignore").string() +
                            ", which keeps .quorvane out of git: failed to move "),
                  std::string::npos)
            << read_file(project / ".quorvane/cli.log");
      } else {
        // The single star makes the directory ignore everything in it, this file included,
        // whatever the repository's own rules say.
        EXPECT_EQ(read_file(project / ".quorvane/.gitignore"), "*\n") << layout->what;
        struct stat st {};
        ASSERT_EQ(::stat((project / ".quorvane/.gitignore").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << layout->what;
      }
    } else {
      // Ignore rules do not apply to a tracked file: the secrets are refused, naming the file.
      auto result = run.run(relay.url());
      ASSERT_FALSE(result) << layout->what;
      const fs::path file = project / layout->tracked;
      EXPECT_EQ(testing::chain_of(result.error()), "refusing to write pairing secrets to " + file.string() +
                                                       ": git tracks it; untrack it with `git -C " + project.string() +
                                                       " rm --cached -- " + layout->tracked + "`");
      EXPECT_EQ(read_file(file), placeholder);
      EXPECT_EQ(run.err_.text().find("Pairing URL"), std::string::npos) << run.err_.text();
    }
    // Asks git itself which state files could be staged. This holds for both branches and is the
    // outcome that counts, whichever way the layout was handled.
    auto staged = testing::staged_state_files(project);
    ASSERT_TRUE(staged) << testing::chain_of(staged.error());
    EXPECT_EQ(*staged, std::vector<std::string>{}) << layout->what;
  }
}

TEST(PairingFlow, TheTrackedSecretsRefusalStandsAndItsCommandWorksInAShell) {
  // The project also ships .quorvane/.gitignore as a directory: the self-ignore cannot be laid,
  // and the refusal still guards. Its command, pasted into a shell, untracks the file.
  LoopbackRelay relay;
  // The first name needs no quoting. The second has both kinds of quote, a variable, a semicolon,
  // backticks and an ampersand, each of which a shell would act on if the path stood bare.
  for (const std::string name : {"plain", "it's a \"$HOME\" dir; `x` & y"}) {
    FlowRun run;
    run.target_.kind = "shell";
    const fs::path project = run.project_.path() / name;
    // Git does not track empty directories, so a file is put inside to make the repository carry
    // this one.
    fs::create_directories(project / ".quorvane/.gitignore");
    run.target_.project = project;
    { std::ofstream(project / ".quorvane/.gitignore/keep") << "kept\n"; }
    { std::ofstream(project / ".quorvane/session_shell.json") << "{}\n"; }
    ASSERT_TRUE(testing::run_git(project, {"init", "-q"}));
    ASSERT_TRUE(testing::run_git(project, {"add", "-A"}));
    // The name and address are given on the command line so that the commit works on a machine
    // without any git configuration.
    ASSERT_TRUE(testing::run_git(project, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "start"}));

    auto result = run.run(relay.url());
    ASSERT_FALSE(result) << name;
    // The shell takes text in single quotes as it stands, apart from a single quote. That one is
    // written by closing the string, adding an escaped quote and opening it again, as in
    // 'it'\''s'.
    const std::string quoted =
        name == "plain" ? project.string() : "'" + run.project_.path().string() + "/it'\\''s a \"$HOME\" dir; `x` & y'";
    const std::string message = testing::chain_of(result.error());
    EXPECT_EQ(message, "refusing to write pairing secrets to " + (project / ".quorvane/session_shell.json").string() +
                           ": git tracks it; untrack it with `git -C " + quoted +
                           " rm --cached -- .quorvane/session_shell.json`");
    // The refused run must not have written over the file.
    EXPECT_EQ(read_file(project / ".quorvane/session_shell.json"), "{}\n");

    const size_t open = message.find("`git -C ");
    ASSERT_NE(open, std::string::npos) << message;
    // Takes what lies between the first backtick and the last character of the message. In
    // "ab`cd`", open is 2 and the length is 6 - 2 - 2 = 2, which gives "cd". Looking for the next
    // backtick would not do, as the directory name contains some.
    const std::string command = message.substr(open + 1, message.size() - open - 2);
    platform::PipedRunOptions options;
    options.time_limit = std::chrono::seconds(30);
    // Runs in the configuration directory, so the command has to find the repository through its
    // -C path. HOME and GIT_CONFIG_NOSYSTEM keep the machine's own git settings out.
    auto pasted = platform::run_piped(
        platform::SpawnRequest{"sh",
                               {"-c", command},
                               run.config_.path().string(),
                               {"HOME=" + project.string(), "GIT_CONFIG_NOSYSTEM=1", "PATH=/usr/bin:/bin"}},
        options);
    ASSERT_TRUE(pasted) << pasted.error().error.message();
    ASSERT_EQ(pasted->end, platform::PipedRun::End::Exited) << "timed out after 30 s waiting for " << command;
    EXPECT_TRUE(pasted->status.success()) << command << "\n" << (pasted->err ? pasted->err->bytes : "");
    // ls-files lists what is in the index, so empty output means the file is no longer tracked.
    auto tracked = testing::run_git(project, {"ls-files", "--", ".quorvane/session_shell.json"});
    ASSERT_TRUE(tracked) << testing::chain_of(tracked.error());
    EXPECT_EQ(*tracked, "") << name;
  }
}

TEST(PairingFlow, ARecentJsonLockedElsewhereNeverHoldsUpTheSession) {
  // Another process holds recent.json's lock as the app joins. The app's hello is answered at
  // once; the record lands once the lock is free, or is given up with a log line and a warning
  // after a session that ended while the lock was still held.
  const std::string cases[] = {"released while the session runs", "held past the end of the session"};
  for (const std::string& what : cases) {
    const bool released = what == cases[0];
    LoopbackRelay relay;
    FlowRun run;
    const fs::path recent = run.config_.path() / "quorvane/recent.json";
    const fs::path lock_file = run.config_.path() / "quorvane/recent.json.lock";
    // Taken before the flow starts, so the lock is already held when the app joins and the launch
    // is to be recorded.
    qv::testing::LockHolder holder(lock_file);
    auto seen = std::make_shared<Handover>();
    // Tells whether the record has landed: the file loads and has one entry. While the file is
    // absent the list is empty, and the answer is no.
    auto recorded = [recent] {
      auto list = load_recent_store(recent);
      return list && list->size() == 1;
    };
    const size_t mark = log_mark();
    run.start(relay.url(),
              [seen, &holder, recorded, released](PairedLink paired) -> asio::awaitable<Result<platform::ExitStatus>> {
                // The temporary runner lives until this whole expression ends, and so through the
                // co_await. That is needed because the coroutine reads `seen` from the closure and
                // not from a copy of its own; stored first and awaited later, it would read a
                // closure that is gone.
                auto ended = co_await recording_runner(seen)(std::move(paired));
                if (released) {
                  holder.release();
                  asio::steady_timer pause(co_await asio::this_coro::executor);
                  // Gives the record up to 1000 pauses of 10 ms, about ten seconds. The pauses are
                  // awaited on a timer, so the event loop stays free for other work meanwhile. In
                  // the other case the session ends at once with the lock still held.
                  for (int i = 0; i < 1000 && !recorded(); ++i) {
                    pause.expires_after(std::chrono::milliseconds(10));
                    co_await pause.async_wait(asio::use_awaitable);
                  }
                }
                co_return ended;
              });
    auto uri = run.wait_uri();
    ASSERT_TRUE(uri) << run.err_.text();
    ScriptedApp app;
    app.join(*uri);
    const SessionKeys app_keys = app.await_cli();
    app.send(sealed_hello(uri->room, app_keys));
    // The lock is still held at this point in both cases. A flow that waited for it before
    // starting the session would leave the hello without an answer, and the time limit turns that
    // into a failure instead of a hang.
    auto answer = app.read_for(std::chrono::seconds(10));
    EXPECT_TRUE(answer) << what << ": no answer to the hello within 10 s while recent.json was locked elsewhere";
    // If the flow never gave up on the lock, finish() would block; releasing the lock after 30
    // seconds lets it return.
    qv::testing::Watchdog deadline(std::chrono::seconds(30), "the pairing flow to end (" + what + ")",
                                   [&holder] { holder.release(); });
    auto result = run.finish();
    deadline.disarm();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "relay session is not available in this build") << what;
    EXPECT_TRUE(seen->answered) << what;

    const std::string log = log_since(mark);
    if (released) {
      EXPECT_TRUE(recorded()) << what;
      EXPECT_EQ(run.err_.text().find("warning:"), std::string::npos) << run.err_.text();
    } else {
      // Giving up means no write at all: an update made without the lock could undo another
      // process's.
      EXPECT_FALSE(fs::exists(recent)) << what;
      // The same sentence goes to the terminal as a warning and to the log, so it is built once.
      const std::string why = "failed to update recent sessions: failed to lock " + lock_file.string() +
                              ": gave up waiting for another quorvane process";
      EXPECT_NE(run.err_.text().find("\nwarning: " + why + "\n"), std::string::npos) << run.err_.text();
      EXPECT_NE(log.find("INFO quorvane: waiting for another quorvane process to release " + lock_file.string() +
                         "; the session goes on and is recorded in recent sessions once it is free\n"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("WARN quorvane: " + why + "\n"), std::string::npos) << log;
    }
  }
}

TEST(PairingFlow, ALogThatCannotBeOpenedIsSaidOnceAndThePairingGoesOn) {
  LoopbackRelay relay;
  FlowRun run;
  const fs::path log = run.project_.path() / ".quorvane" / "cli.log";
  fs::create_directories(log.parent_path());
  // A FIFO exists and has a path like a log file, but opening one for writing can block until
  // somebody reads from it. The flow has to see what it is and go on.
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // The real opening, without taking the process-wide log of this test binary.
  run.init_log_ = [](const fs::path& project) -> Result<std::optional<fs::path>> {
    auto opened = qv::LogFile::try_open(project);
    if (!opened) return fail(std::move(opened).error());
    return std::optional<fs::path>((*opened)->path());
  };
  run.start(relay.url(),
            [](PairedLink) -> asio::awaitable<Result<platform::ExitStatus>> { co_return fail("unexpected"); });
  ASSERT_TRUE(run.wait_uri()) << run.err_.text();
  run.interrupt_.press();
  (void)run.finish();
  const std::string text = run.err_.text();
  const std::string said =
      "failed to open log " + log.string() + ": it is a FIFO, not a regular file; continuing without a log\n";
  EXPECT_EQ(text.rfind("Quorvane pairing\n" + said, 0), 0u) << text;
  // The message begins at offset 17, right after the title line, which is before said.size(). A
  // search from there on therefore skips the first mention and would find a second.
  EXPECT_EQ(text.find("failed to open log", said.size()), std::string::npos) << text;
  // With no log open there is no path to show.
  EXPECT_EQ(text.find("Logs:"), std::string::npos) << text;
}

// A Ctrl-C that comes as the work a wait watches ends (the loop takes the signal and the work's
// end in one turn, the work's first) ends the next wait at once: the user pressed it once. The
// work ends on the same signal, watched by a set made after the interrupt's: the loop hands the
// signal to the newest set first, so the work always wins the first race, with the interrupt's
// wait already completed.
TEST(PairingFlow, ACtrlCAsTheWatchedWorkEndsEndsTheNextWait) {
  asio::io_context ioc;
  const InterruptWait interrupt = sigint_interrupt(ioc.get_executor());
  std::optional<std::size_t> first, second;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto work = []() -> asio::awaitable<void> {
          // This set exists before the signal is raised, so the signal is queued for it and the
          // wait completes although it begins afterwards.
          asio::signal_set same(co_await asio::this_coro::executor, SIGINT);
          EXPECT_EQ(::raise(SIGINT), 0);
          (void)co_await same.async_wait(asio::as_tuple(asio::use_awaitable));
        };
        // The index tells which side finished first: 0 for the work, 1 for the interrupt. Wrapping
        // the waits in as_tuple makes the loser's cancellation an ordinary result and not an
        // exception.
        first = (co_await (work() || interrupt())).index();
        // Bounds the second wait: a lost Ctrl-C shows as index 0 after ten seconds instead of a
        // test that never ends.
        asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
        second = (co_await (limit.async_wait(asio::as_tuple(asio::use_awaitable)) || interrupt())).index();
      },
      asio::detached);
  ASSERT_TRUE(qv::testing::run_loop(ioc, std::chrono::seconds(30), "both waits", [&] { ioc.stop(); }));
  ASSERT_TRUE(first && second);
  // This checks the arrangement, not the flow. Had the interrupt won the first race, the second
  // wait would prove nothing about a press that came as the work ended.
  ASSERT_EQ(*first, 0u) << "the work did not win the first race, as arranged";
  EXPECT_EQ(*second, 1u) << "the Ctrl-C was lost: the next wait ran out its 10 s";
  // Once pressed, it stays pressed.
  std::optional<std::size_t> third;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(10));
        third = (co_await (limit.async_wait(asio::as_tuple(asio::use_awaitable)) || interrupt())).index();
      },
      asio::detached);
  // The loop stopped when it ran out of work, and until it is restarted run() would return at once
  // without starting the new coroutine.
  ioc.restart();
  ioc.run();
  // Comparing with an optional also fails when the coroutine never got as far as setting the
  // value.
  EXPECT_EQ(third, std::optional<std::size_t>(1));
}

TEST(PairingFlow, CancellationIsFoundAnywhereInTheChain) {
  EXPECT_TRUE(is_cancelled_by_user(cancelled_by_user_error()));
  // Added context wraps the cancellation in outer messages, so looking at the outermost one would
  // miss it.
  EXPECT_TRUE(is_cancelled_by_user(cancelled_by_user_error().context("outer").context("outermost")));
  // The text has to match in full: one that just begins with the same words is an ordinary error,
  // in the message itself or in its context.
  EXPECT_FALSE(is_cancelled_by_user(Error("cancelled by user!")));
  EXPECT_FALSE(is_cancelled_by_user(Error("x").context("cancelled by user too")));
}

}  // namespace relay_pairing_flow_test
}  // namespace qv::app
