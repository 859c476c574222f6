#include "gui_bridge/terminal_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "gui_bridge/bridge_env.hpp"
#include "support/line_host.hpp"
#include "support/relay_test_util.hpp"

namespace qv::gui_bridge {
namespace terminal_connection_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LineHost;

GuiSocketAddr addr_of(const LineHost& host) { return *parse_gui_socket_addr(host.addr()); }

constexpr const char* kReady = R"({"token":"T","message":{"direction":"event","payload":{"kind":"ready"}}})"
                               "\n";
constexpr const char* kHeartbeat = R"({"token":"T","message":{"direction":"event","payload":{"kind":"heartbeat"}}})"
                                   "\n";

std::string command_line(std::string_view payload, std::string_view token = "T") {
  return "{\"token\":\"" + std::string(token) +
         "\",\"message\":{\"direction\":\"command\",\"payload\":" + std::string(payload) + "}}\n";
}

// Short waits so tests finish quickly; each test that relies on a default says so.
WorkspaceTerminalOptions quick() {
  WorkspaceTerminalOptions o;
  o.retry_pause = 20ms;
  o.read_timeout = 100ms;
  return o;
}

// Polls take_command() until `n` commands arrived or five seconds passed.
std::vector<GuiWorkspaceTerminalCommand> take_commands(WorkspaceTerminal& t, std::size_t n) {
  std::vector<GuiWorkspaceTerminalCommand> out;
  const auto deadline = Clock::now() + 5s;
  while (out.size() < n && Clock::now() < deadline) {
    if (auto c = t.take_command()) {
      out.push_back(std::move(*c));
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  if (out.size() < n) ADD_FAILURE() << "timed out waiting for " << n << " commands, got " << out.size();
  return out;
}

// No command arrives within `window` (the reader reads at once, so a short window suffices).
void expect_no_command(WorkspaceTerminal& t, std::chrono::milliseconds window = 300ms) {
  const auto until = Clock::now() + window;
  while (Clock::now() < until) {
    if (auto c = t.take_command()) {
      ADD_FAILURE() << "unexpected command, variant index " << c->index();
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
}

TEST(GuiWorkspaceTerminal, ReadyThenEventsThenHeartbeatsAfterEachIdleSecond) {
  LineHost host;
  WorkspaceTerminal term(addr_of(host), "T");  // real timings: one second of idle
  EXPECT_EQ(host.wait_line(0, 0).text, kReady);
  ASSERT_TRUE(term.send_event(gui_event::Started{"s1"}));
  EXPECT_EQ(host.wait_line(0, 1).text,
            R"({"token":"T","message":{"direction":"event","payload":{"kind":"started","shell_id":"s1"}}})"
            "\n");
  auto first = host.wait_line(0, 2);
  auto second = host.wait_line(0, 3);
  EXPECT_EQ(first.text, kHeartbeat);
  EXPECT_EQ(second.text, kHeartbeat);
  EXPECT_GE(second.at - first.at, 900ms);
}

TEST(GuiWorkspaceTerminal, CommandsWithReorderedKeysCrLfAndNoiseArriveInOrder) {
  LineHost host;
  WorkspaceTerminal term(addr_of(host), "T", quick());
  host.wait_line(0, 0);
  host.send(
      0,
      R"({"message":{"payload":{"bytes":"bHMN","note":1,"kind":"input"},"direction":"command","x":[]},"token":"T","extra":true})"
      "\r\n");
  host.send(0, "not json\n");  // dropped; the connection goes on
  host.send(0, R"({"token":"T","message":{"direction":"event","payload":{"kind":"ready"}}})"
               "\n");  // events do nothing
  host.send(0, command_line(R"({"rows":30,"kind":"resize","cols":100})"));
  host.send(0, command_line(R"({"kind":"attach"})") + command_line(R"({"kind":"close"})"));
  auto cmds = take_commands(term, 4);
  ASSERT_EQ(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], GuiWorkspaceTerminalCommand(gui_cmd::Input{{'l', 's', '\r'}}));
  EXPECT_EQ(cmds[1], GuiWorkspaceTerminalCommand(gui_cmd::Resize{100, 30}));
  EXPECT_EQ(cmds[2], GuiWorkspaceTerminalCommand(gui_cmd::Attach{}));
  EXPECT_EQ(cmds[3], GuiWorkspaceTerminalCommand(gui_cmd::Close{}));
  expect_no_command(term, 100ms);
}

TEST(GuiWorkspaceTerminal, AWrongTokenClosesTheConnectionAndANewOneServes) {
  LineHost host;
  WorkspaceTerminal term(addr_of(host), "T", quick());
  host.wait_line(0, 0);
  host.send(0, command_line(R"({"kind":"attach"})"));
  ASSERT_EQ(take_commands(term, 1).size(), 1u);
  host.send(0, command_line(R"({"kind":"detach"})", "t") + command_line(R"({"kind":"close"})"));
  ASSERT_TRUE(host.wait_ended(0));
  expect_no_command(term);
  EXPECT_EQ(host.wait_line(1, 0).text, kReady);
  ASSERT_TRUE(term.send_event(gui_event::Exit{"s1", std::nullopt}));
  for (std::size_t i = 1;; ++i) {
    auto l = host.wait_line(1, i);
    if (l.text == kHeartbeat) continue;
    EXPECT_EQ(l.text,
              R"({"token":"T","message":{"direction":"event","payload":{"kind":"exit","shell_id":"s1","code":null}}})"
              "\n");
    break;
  }
  host.send(1, command_line(R"({"kind":"close"})"));
  EXPECT_EQ(take_commands(term, 1), std::vector<GuiWorkspaceTerminalCommand>{gui_cmd::Close{}});
}

TEST(GuiWorkspaceTerminal, ALineSplitByAPauseLongerThanTheReadTimeoutApplies) {
  LineHost host;
  WorkspaceTerminal term(addr_of(host), "T", quick());
  host.wait_line(0, 0);
  const std::string line = command_line(R"({"kind":"input","bytes":"aGkK"})");
  host.send(0, line.substr(0, 20));
  std::this_thread::sleep_for(3 * quick().read_timeout);
  host.send(0, line.substr(20));
  auto cmds = take_commands(term, 1);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], GuiWorkspaceTerminalCommand(gui_cmd::Input{{'h', 'i', '\n'}}));
}

TEST(GuiWorkspaceTerminal, LinesPastTheLimitOrNotUtf8CloseTheConnection) {
  // A line of exactly the limit, LF included, is read; one byte more closes the connection, and
  // so does a line that is not UTF-8, whether or not it would decode. The host sees the end and
  // is greeted on a new connection.
  auto padded = [](std::size_t total) {
    std::string head = R"({"token":"T","message":{"direction":"command","payload":{"kind":"detach","pad":")";
    std::string tail = "\"}}}\n";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    std::string first;
    bool first_applies;
    bool reader_lives;
  };
  const std::vector<Case> cases = {
      {padded(kGuiMaxLineBytes), true, true},
      {padded(kGuiMaxLineBytes + 1), false, false},
      {std::string(kGuiMaxLineBytes + 1, 'x'), false, false},  // ends before any LF arrives
      {"\xff\n", false, false},
      {command_line(R"({"kind":"detach","pad":")"
                    "\xc3"
                    R"("})"),
       false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    LineHost host;
    WorkspaceTerminal term(addr_of(host), "T", quick());
    host.wait_line(0, 0);
    host.send(0, cases[i].first);
    host.send(0, command_line(R"({"kind":"close"})"));
    std::vector<GuiWorkspaceTerminalCommand> want;
    if (cases[i].first_applies) want.push_back(gui_cmd::Detach{});
    if (cases[i].reader_lives) want.push_back(gui_cmd::Close{});
    if (!want.empty()) {
      EXPECT_EQ(take_commands(term, want.size()), want) << "case " << i;
    }
    expect_no_command(term);
    if (cases[i].reader_lives) {
      EXPECT_EQ(host.accepted(), 1u) << "case " << i;
    } else {
      EXPECT_TRUE(host.wait_ended(0)) << "case " << i;
      EXPECT_EQ(host.wait_line(1, 0).text, kReady) << "case " << i;
    }
  }
}

TEST(GuiWorkspaceTerminal, EachCauseOfABadLineIsLoggedOnceHoweverOftenItComes) {
  // A host set up wrongly sees its connection closed again and again, or its lines ignored: the
  // log says why, one line a cause, though the cause comes on every connection or every line.
  struct Case {
    const char* name;
    std::string line;
    bool closes;
    const char* logged;
  };
  const Case cases[] = {
      {"a wrong token", command_line(R"({"kind":"attach"})", "t"), true, "has the wrong token"},
      {"not UTF-8", "\xff\n", true, "is not UTF-8"},
      {"over the limit", std::string(kGuiMaxLineBytes + 1, 'x'), true, "is longer than 524288 bytes"},
      {"not JSON", "not json\n", false, "dropping a line from the host: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineHost host;
    const auto mark = link::testing::log_mark();
    WorkspaceTerminal term(addr_of(host), "T", quick());
    for (std::size_t conn = 0; conn < 2; ++conn) {
      const std::size_t on = c.closes ? conn : 0;
      host.wait_line(on, 0);
      (void)host.send(on, c.line);  // the program may close the connection before it has all of it
      if (c.closes) {
        ASSERT_TRUE(host.wait_ended(on));
      }
    }
    if (!c.closes) {
      host.send(0, command_line(R"({"kind":"close"})"));
      ASSERT_EQ(take_commands(term, 1), std::vector<GuiWorkspaceTerminalCommand>{gui_cmd::Close{}});
    }
    const std::string log = link::testing::log_since(mark);
    std::size_t told = 0;
    for (auto at = log.find(c.logged); at != std::string::npos; at = log.find(c.logged, at + 1)) ++told;
    EXPECT_EQ(told, 1u) << log;
  }
}

TEST(GuiWorkspaceTerminal, EventsWhileTheHostIsAwayWaitUpToSixtyFour) {
  const auto port = testing::unused_port();
  WorkspaceTerminal term(*parse_gui_socket_addr("127.0.0.1:" + std::to_string(port)), "T", quick());
  std::size_t accepted = 0;
  for (int i = 0; i < 100; ++i) accepted += term.send_event(gui_event::Started{std::to_string(i)}) ? 1 : 0;
  EXPECT_EQ(accepted, kGuiEventQueueCapacity);
  LineHost host(port);
  ASSERT_TRUE(host.listening());
  EXPECT_EQ(host.wait_line(0, 0).text, kReady);
  for (std::size_t i = 0; i < kGuiEventQueueCapacity; ++i) {
    EXPECT_EQ(host.wait_line(0, i + 1).text,
              R"({"token":"T","message":{"direction":"event","payload":{"kind":"started","shell_id":")" +
                  std::to_string(i) + "\"}}}\n");
  }
}

TEST(GuiWorkspaceTerminal, ReconnectsAfterTheHostClosesAndGreetsAgain) {
  LineHost host;
  WorkspaceTerminalOptions o = quick();
  o.heartbeat = 100ms;  // the failed heartbeat write shows the loss
  WorkspaceTerminal term(addr_of(host), "T", o);
  EXPECT_EQ(host.wait_line(0, 0).text, kReady);
  host.stop();
  host.listen();
  ASSERT_TRUE(host.listening());
  EXPECT_EQ(host.wait_line(1, 0).text, kReady);
  ASSERT_TRUE(term.send_event(gui_event::Output{"s1", {'o', 'k'}}));
  // Heartbeats may come first; the output follows on the new connection.
  for (std::size_t i = 1;; ++i) {
    auto l = host.wait_line(1, i);
    if (l.text == kHeartbeat) continue;
    EXPECT_EQ(
        l.text,
        R"({"token":"T","message":{"direction":"event","payload":{"kind":"output","shell_id":"s1","bytes":"b2s="}}})"
        "\n");
    break;
  }
  // Commands on the new connection arrive as usual.
  host.send(1, command_line(R"({"kind":"attach"})"));
  EXPECT_EQ(take_commands(term, 1).size(), 1u);
}

// A host that accepts every connection and at once resets it (a host crashing on start), or reads
// the ready line and closes it normally; keeps, for each connection, when it was accepted, when it
// was closed and how long the host held it. The kernel completes a connection before the host
// accepts it, so a host thread held up on a busy machine leaves a connection open long enough to
// have served; the time held counts from the accept or, if earlier, from the first byte's arrival
// as the kernel stamped it.
class ClosingHost {
 public:
  // Reset: at once. Close: after reading `ready`. ResetAfterAnEvent: after `ready` and one event.
  enum class Mode { Reset, Close, ResetAfterAnEvent };
  struct Conn {
    Clock::time_point accepted;
    Clock::time_point closed;
    std::chrono::nanoseconds held;
  };
  explicit ClosingHost(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    const int on = 1;  // accepted connections inherit it: the kernel stamps each byte's arrival
    if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0) {
      ADD_FAILURE() << "the closing host cannot listen";
      return;
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ClosingHost() { stop(); }
  ClosingHost(const ClosingHost&) = delete;
  ClosingHost& operator=(const ClosingHost&) = delete;

  GuiSocketAddr addr() const { return *parse_gui_socket_addr("127.0.0.1:" + std::to_string(port_)); }
  // Ends the host thread; conns() is complete after it.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::vector<Conn>& conns() const { return conns_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Conn conn{Clock::now(), {}, {}};
      std::optional<timespec> first;
      if (mode_ != Mode::Close) {
        if (mode_ == Mode::ResetAfterAnEvent) {
          read_line(c, first);
          read_line(c, first);
        } else {
          char ch = 0;  // a look at what has come, without reading it
          recv_byte(c, ch, MSG_PEEK | MSG_DONTWAIT, first);
        }
        linger off{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
      } else {
        read_line(c, first);
      }
      // Taken before the close, so no later than anything the peer can see of it.
      conn.closed = Clock::now();
      conn.held = conn.closed - conn.accepted;
      if (first) conn.held = std::max(conn.held, held_since(*first));
      ::close(c);
      conns_.push_back(conn);
    }
  }
  // One byte; the first byte's arrival goes to `first`.
  static bool recv_byte(int c, char& ch, int flags, std::optional<timespec>& first) {
    iovec io{&ch, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    if (::recvmsg(c, &m, flags) != 1) return false;
    for (cmsghdr* h = CMSG_FIRSTHDR(&m); h != nullptr && !first; h = CMSG_NXTHDR(&m, h)) {
      if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_TIMESTAMPNS) {
        timespec t{};
        std::memcpy(&t, CMSG_DATA(h), sizeof(t));
        first = t;
      }
    }
    return true;
  }
  static std::chrono::nanoseconds held_since(const timespec& t) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::seconds(now.tv_sec - t.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - t.tv_nsec);
  }
  void read_line(int c, std::optional<timespec>& first) {
    const auto deadline = Clock::now() + 2s;
    char ch = 0;
    while (Clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      if (!recv_byte(c, ch, 0, first) || ch == '\n') return;
    }
  }

  Mode mode_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<Conn> conns_;  // written by the host thread until stop()
  std::thread thread_;
};

TEST(GuiWorkspaceTerminal, AHostThatResetsEveryConnectionIsRetriedWithGrowingPausesOneThatClosesAtOnce) {
  // The real retry pauses; heartbeats every 100 ms so a connection the host has closed shows soon.
  // After the k-th connection in a row the host reset at once, the next one comes no sooner than
  // 0.1 s * 2^(k-1) after the reset: these are lower bounds, so a slow machine only lengthens the
  // gaps. A host that crashes on the first output it gets, while the shell writes on, is as one
  // that resets. A connection the host held for a heartbeat has served, and the pauses rightly
  // start again after it; one held a quarter of a heartbeat or more may have (the program times it
  // from its own side), so the gap after it is left unchecked and a new row starts. A host that
  // reads the greeting and closes normally still gets new connections.
  struct Case {
    ClosingHost::Mode mode;
    const char* name;
    std::size_t min;
    bool output = false;  // the shell writes all along
    bool paused = true;   // the gaps between connections are checked
  };
  const Case cases[] = {
      {ClosingHost::Mode::Reset, "resets", 1},
      {ClosingHost::Mode::ResetAfterAnEvent, "resets after an event", 1, true},
      {ClosingHost::Mode::Close, "closes", 6, false, false},
  };
  constexpr auto kSlack = 2ms;  // clock granularity
  for (const auto& c : cases) {
    WorkspaceTerminalOptions o;
    o.heartbeat = 100ms;
    ClosingHost host(c.mode);
    {
      WorkspaceTerminal term(host.addr(), "T", o);
      const auto until = Clock::now() + 3s;
      while (Clock::now() < until) {
        if (c.output) term.send_event(gui_event::Output{"s", {'o', 'k'}});
        std::this_thread::sleep_for(2ms);
      }
    }
    host.stop();
    const auto& conns = host.conns();
    EXPECT_GE(conns.size(), c.min) << "connections to a host that " << c.name;
    if (!c.paused) continue;
    std::size_t in_row = 0;  // connections in the current row the host reset at once
    std::size_t long_rows = 0;
    bool too_soon = false;
    for (std::size_t i = 0; i + 1 < conns.size(); ++i) {
      if (conns[i].held >= o.heartbeat / 4) {
        in_row = 0;
        continue;
      }
      ++in_row;
      auto want = o.retry_pause;
      for (std::size_t k = 1; k < in_row && want < o.max_retry_pause; ++k) want *= 2;
      want = std::min(want, o.max_retry_pause);
      const auto gap = conns[i + 1].accepted - conns[i].closed;
      if (gap + kSlack < want) {
        ADD_FAILURE() << "a host that " << c.name << ": connection " << i + 2 << " came "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms after connection "
                      << i + 1 << " was reset, " << in_row << " in a row reset at once; want a pause of "
                      << want.count() << " ms";
        too_soon = true;
        break;
      }
      if (in_row == 3) ++long_rows;
    }
    if (too_soon) continue;
    EXPECT_GE(long_rows, 1u) << "a host that " << c.name << ": no row of three connections it reset at once in "
                             << conns.size() << " connections";
  }
}

TEST(GuiWorkspaceTerminal, ABurstOfCommandsWaitsForRoomInsteadOfBeingDropped) {
  // Nobody takes commands while the host sends a burst: more than the queue holds wait in the
  // connection and all arrive, in order, once they are taken; fewer arrive as they are.
  for (std::size_t n : {std::size_t{500}, std::size_t{3000}}) {
    LineHost host;
    WorkspaceTerminal term(addr_of(host), "T", quick());
    host.wait_line(0, 0);
    std::string burst;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string typed = std::to_string(i) + "\n";
      burst += command_line(R"({"kind":"input","bytes":")" +
                            encode_gui_base64(std::vector<std::uint8_t>(typed.begin(), typed.end())) + "\"}");
    }
    std::thread sender([&] { EXPECT_TRUE(host.send(0, burst)) << n << " commands"; });
    std::this_thread::sleep_for(300ms);  // the reader meets a full queue well before this
    auto cmds = take_commands(term, n);
    sender.join();
    ASSERT_EQ(cmds.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string typed = std::to_string(i) + "\n";
      ASSERT_EQ(cmds[i], GuiWorkspaceTerminalCommand(gui_cmd::Input{{typed.begin(), typed.end()}}))
          << "command " << i << " of " << n;
    }
    expect_no_command(term, 100ms);
  }
}

TEST(GuiWorkspaceTerminal, AHostThatReconnectsWhileNothingIsTakenHoldsABoundedNumberOfReaders) {
  // Nobody takes commands: the first connection's reader waits for room in the queue, each later
  // one for its turn, each with its socket and thread. Once the bound of them run the program
  // connects no more, however often the host closes; when they are taken every command arrives,
  // in the order sent, and the program connects again.
  LineHost host;
  auto options = quick();
  options.heartbeat = 20ms;  // a closed connection is noticed at once
  WorkspaceTerminal term(addr_of(host), "T", options);
  host.wait_line(0, 0);
  auto input = [](std::size_t i) {
    const std::string typed = std::to_string(i) + "\n";
    return command_line(R"({"kind":"input","bytes":")" +
                        encode_gui_base64(std::vector<std::uint8_t>(typed.begin(), typed.end())) + "\"}");
  };
  const std::size_t first = kGuiMaxQueuedCommands + 100;
  std::string burst;
  for (std::size_t i = 0; i < first; ++i) burst += input(i);
  ASSERT_TRUE(host.send(0, burst));
  std::size_t sent = first;
  for (std::size_t conn = 1; conn < kGuiMaxOpenReaders; ++conn) {
    host.listen();
    host.wait_line(conn, 0, 10s);
    ASSERT_TRUE(host.send(conn, input(sent++)));
  }
  host.listen();
  // Each connection before was replaced within a few heartbeats.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(host.accepted(), kGuiMaxOpenReaders) << "connected again while the bound of readers ran";

  auto cmds = take_commands(term, sent);
  ASSERT_EQ(cmds.size(), sent);
  for (std::size_t i = 0; i < sent; ++i) {
    const std::string typed = std::to_string(i) + "\n";
    ASSERT_EQ(cmds[i], GuiWorkspaceTerminalCommand(gui_cmd::Input{{typed.begin(), typed.end()}})) << "command " << i;
  }
  host.wait_line(kGuiMaxOpenReaders, 0, 10s);
}

TEST(GuiCommandQueue, DropsTheNewestPastEitherBound) {
  GuiCommandQueue q;
  for (std::size_t i = 0; i < kGuiMaxQueuedCommands; ++i) ASSERT_TRUE(q.push(gui_cmd::Attach{})) << i;
  EXPECT_FALSE(q.push(gui_cmd::Detach{}));
  EXPECT_EQ(q.pop(), GuiWorkspaceTerminalCommand(gui_cmd::Attach{}));
  EXPECT_TRUE(q.push(gui_cmd::Detach{}));  // room again
  EXPECT_EQ(q.size(), kGuiMaxQueuedCommands);
  // Closes and resizes have a bound of their own: a full line does not hold them back.
  for (std::size_t i = 0; i < kGuiMaxQueuedOvertaking; ++i) ASSERT_TRUE(q.push(gui_cmd::Resize{80, 24})) << i;
  EXPECT_FALSE(q.push(gui_cmd::Close{}));
  EXPECT_FALSE(q.push(gui_cmd::Detach{}));

  // Input bytes: up to 8 MiB in all; a command without bytes still fits at the byte bound.
  GuiCommandQueue bytes;
  const std::size_t half = kGuiMaxQueuedCommandBytes / 2;
  EXPECT_TRUE(bytes.push(gui_cmd::Input{std::vector<std::uint8_t>(half, 'a')}));
  EXPECT_TRUE(bytes.push(gui_cmd::Input{std::vector<std::uint8_t>(half - 1, 'b')}));
  EXPECT_FALSE(bytes.push(gui_cmd::Input{std::vector<std::uint8_t>(2, 'c')}));
  EXPECT_TRUE(bytes.push(gui_cmd::Input{std::vector<std::uint8_t>(1, 'd')}));
  EXPECT_FALSE(bytes.push(gui_cmd::Input{std::vector<std::uint8_t>(1, 'e')}));
  EXPECT_TRUE(bytes.push(gui_cmd::Detach{}));
  EXPECT_EQ(bytes.bytes(), kGuiMaxQueuedCommandBytes);
  auto first = bytes.pop();
  ASSERT_TRUE(first && std::holds_alternative<gui_cmd::Input>(*first));
  EXPECT_EQ(std::get<gui_cmd::Input>(*first).bytes.size(), half);
  EXPECT_EQ(bytes.bytes(), kGuiMaxQueuedCommandBytes - half);
  EXPECT_TRUE(bytes.push(gui_cmd::Input{std::vector<std::uint8_t>(half, 'f')}));
}

TEST(GuiCommandQueue, WithoutRoomForInputACloseOrResizeOvertakesAndACloseDropsWhatWaitsBeforeIt) {
  const GuiWorkspaceTerminalCommand a = gui_cmd::Input{{'a'}}, b = gui_cmd::Input{{'b'}}, c = gui_cmd::Input{{'c'}};
  const GuiWorkspaceTerminalCommand resize = gui_cmd::Resize{100, 30}, close = gui_cmd::Close{};
  GuiCommandQueue q;
  for (const auto& cmd : {a, resize, b, close, c}) ASSERT_TRUE(q.push(cmd));
  // With room, all in order; without, only what overtakes, and nothing when none waits.
  EXPECT_EQ(q.pop(false), resize);
  EXPECT_EQ(q.pop(true), a);
  EXPECT_EQ(q.pop(false), close);  // b was for the shell it ends
  EXPECT_EQ(q.size(), 1u);
  EXPECT_EQ(q.bytes(), 1u);
  EXPECT_EQ(q.pop(false), std::nullopt);
  EXPECT_EQ(q.pop(true), c);
  EXPECT_EQ(q.pop(true), std::nullopt);
}

TEST(GuiWorkspaceTerminal, UnusableVariablesStartNothing) {
  LineHost host;
  const std::string good = host.addr();
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"localhost:" + std::to_string(host.port()), "T"},
      {"[::2]:" + std::to_string(host.port()), "T"},
      {good, ""},
      {good, std::nullopt},
      {std::nullopt, "T"},
  };
  for (const auto& [addr, token] : cases) {
    std::map<std::string, std::string, std::less<>> vars;
    if (addr) vars.emplace(std::string(kTerminalAddrVar), *addr);
    if (token) vars.emplace(std::string(kTerminalTokenVar), *token);
    EXPECT_EQ(WorkspaceTerminal::from_env(Env::fixed(vars), quick()), nullptr) << addr.value_or("<unset>");
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.accepted(), 0u);
}

}  // namespace terminal_connection_test
}  // namespace qv::gui_bridge
