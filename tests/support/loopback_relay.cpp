#include "support/loopback_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include "protocol/outer_frame.hpp"

namespace qv::link::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
namespace fs = std::filesystem;

// Completions come back as a tuple with the error code first, so a failed operation is a value to
// test and doesn't throw out of the coroutine.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Makes a throwaway CA, then a server key and request, and signs the request with that CA. `names`
// goes verbatim into subjectAltName, so it takes openssl's syntax, such as
// DNS:localhost,IP:127.0.0.1. With set -e the first failing step becomes the exit status that is
// checked below.
TestCertificates make_test_certificates(const fs::path& dir, const std::string& names) {
  fs::create_directories(dir);
  TestCertificates c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string d = dir.string();
  const std::string ext = d + "/ext.cnf";
  std::string cmd =
      "set -e; cd '" + d + "'; " +
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=qv-test-ca "
      "-keyout ca.key -out ca.pem 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=qv-test-relay "
      "-keyout server.key -out server.csr 2>/dev/null; "
      "printf 'subjectAltName=" +
      names +
      "\\nbasicConstraints=CA:FALSE\\n' > ext.cnf; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
      "-out server.pem 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed to make test certificates");
  return c;
}

// What the relay keeps of a joined connection: callbacks to reach it, and its join message, from
// which the other side's peer-joined frame is built.
struct Member {
  std::function<void(std::vector<uint8_t>)> send;
  std::function<void()> close;
  std::vector<uint8_t> join;  // the member's join message
  uint64_t id = 0;
  std::function<void()> end;  // a WebSocket close, after what is queued
};

// Held by shared_ptr because the coroutines and the relay thread keep it alive through their own
// references.
struct LoopbackRelay::State : std::enable_shared_from_this<LoopbackRelay::State> {
  LoopbackRelayOptions options;
  asio::io_context ioc;
  // Keeps run() from returning while nothing is pending, for instance when the listener is closed
  // by set_refusing(); the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  // With TLS, each connection's TLS ends here and its bytes go on to a plain relay behind this
  // listener, so the relay's HTTP and WebSocket code is built for one kind of stream only.
  tcp::acceptor inner{ioc};
  uint16_t inner_port = 0;
  std::thread thread;

  // Guards the joins, targets and counts below, which the relay thread writes and test threads
  // read.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::vector<uint8_t>> cli_joins;
  std::vector<std::string> cli_targets;
  size_t cli_leaves = 0;
  size_t health_requests = 0;

  // Touched on the relay thread only.
  std::optional<Member> cli, app;
  uint64_t next_id = 1;
  // The entries hold weak pointers, so a connection that has ended is not kept alive by its
  // closer.
  std::vector<std::function<void()>> closers;  // every connection, for shutdown

  // The first call binds port 0 and stores the port the kernel picked; a later call from
  // set_refusing() binds that same port again, so url() stays valid.
  void listen() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // set_refusing() closes just the outer acceptor, so the inner one and its accept loop are set
    // up once.
    if (tls && !inner.is_open()) {
      tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
      inner.open(any.protocol());
      inner.bind(any);
      inner.listen();
      inner_port = inner.local_endpoint().port();
      asio::co_spawn(ioc, accept_loop(shared_from_this(), inner, false), asio::detached);
    }
    asio::co_spawn(ioc, accept_loop(shared_from_this(), acceptor, tls.has_value()), asio::detached);
  }

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> self, tcp::acceptor& from, bool with_tls) {
    for (;;) {
      auto [ec, socket] = co_await from.async_accept(kAwait);
      // Closing the acceptor fails the pending accept, which is how this loop ends.
      if (ec) co_return;
      if (with_tls) {
        auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *self->tls);
        asio::co_spawn(self->ioc, serve_tls(self, stream), asio::detached);
      } else {
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        asio::co_spawn(self->ioc, serve(self, stream), asio::detached);
      }
    }
  }

  using Tls = beast::ssl_stream<beast::tcp_stream>;

  using Plain = beast::tcp_stream;

  // The TLS side and the plain relay's connection, joined until both ends are done. Each end goes
  // on as a relay that ended TLS itself would show it: the client's as a half-close of the plain
  // side, the relay's as a TLS close (close_notify), so a WebSocket close still reads as a close.
  static asio::awaitable<void> serve_tls(std::shared_ptr<State> self, std::shared_ptr<Tls> outer) {
    self->closers.push_back([w = std::weak_ptr<Tls>(outer)] {
      if (auto s = w.lock()) beast::get_lowest_layer(*s).close();
    });
    auto [ec] = co_await outer->async_handshake(asio::ssl::stream_base::server, kAwait);
    if (ec) co_return;
    auto plain = std::make_shared<Plain>(self->ioc);
    auto [cec] =
        co_await plain->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), self->inner_port), kAwait);
    if (cec) co_return;
    // The two directions run at the same time: this one on its own, the other inside this
    // coroutine.
    asio::co_spawn(self->ioc, to_relay(outer, plain), asio::detached);
    co_await to_client(plain, outer);
  }

  static asio::awaitable<void> to_relay(std::shared_ptr<Tls> outer, std::shared_ptr<Plain> plain) {
    const bool clean = co_await copy(*outer, *plain);
    if (clean) {
      boost::system::error_code ec;
      // Only the sending side is shut, so the relay's remaining answer can still reach the client
      // through to_client().
      plain->socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
    close_both(*outer, *plain);
  }

  static asio::awaitable<void> to_client(std::shared_ptr<Plain> plain, std::shared_ptr<Tls> outer) {
    const bool clean = co_await copy(*plain, *outer);
    if (clean) (void)co_await outer->async_shutdown(kAwait);
    // Closing both also ends a to_relay() that is still waiting for the client.
    close_both(*outer, *plain);
  }

  static void close_both(Tls& outer, Plain& plain) {
    beast::get_lowest_layer(outer).close();
    plain.close();
  }

  // Whether `from` ended cleanly (a TLS close or the end of a plain stream), all it gave written.
  template <class From, class To>
  static asio::awaitable<bool> copy(From& from, To& to) {
    std::vector<char> buf(64u << 10);
    for (;;) {
      auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kAwait);
      // A TLS peer that drops the connection without close_notify gives a different error than
      // eof, so it counts as not clean.
      if (rec) co_return rec == asio::error::eof;
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAwait);
      (void)wn;
      if (wec) co_return false;
    }
  }

  // Reads one HTTP request and decides by its headers: an upgrade becomes a relay member, anything
  // else gets the health answer whatever its path.
  static asio::awaitable<void> serve(std::shared_ptr<State> self, std::shared_ptr<Plain> stream) {
    self->closers.push_back([w = std::weak_ptr<Plain>(stream)] {
      if (auto s = w.lock()) s->close();
    });
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(*stream, buffer, req, kAwait);
    (void)n;
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      co_await serve_ws(self, stream, std::move(buffer), std::move(req));
      co_return;
    }
    {
      std::lock_guard lock(self->mu);
      // Counted before the answer is written, so a test that has received the answer also sees the
      // count.
      ++self->health_requests;
    }
    if (self->options.health == LoopbackRelayOptions::Health::Silent) {
      // Hold the connection open without a word until the relay shuts down.
      http::request<http::string_body> more;
      (void)co_await http::async_read(*stream, buffer, more, kAwait);
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(self->options.health_status), 11};
    res.set(http::field::content_type, "application/json");
    res.body() = self->options.health_body;
    // Sets Content-Length from the body, which therefore has to be filled in first.
    res.prepare_payload();
    (void)co_await http::async_write(*stream, res, kAwait);
    stream->close();
  }

  static asio::awaitable<void> serve_ws(std::shared_ptr<State> self, std::shared_ptr<Plain> stream,
                                        beast::flat_buffer /*unused: a client sends nothing before the 101*/,
                                        http::request<http::string_body> req) {
    auto url = boost::urls::parse_origin_form(req.target());
    std::string role;
    if (url) {
      auto params = url->params();
      // The role comes from the query: a target of /ws?role=cli gives "cli". The path is not
      // looked at.
      if (auto it = params.find("role"); it != params.end()) role = (*it).value;
    }
    using Ws = websocket::stream<Plain&>;
    auto ws = std::make_shared<Ws>(*stream);
    // The limit is 4 MiB (4 << 20 = 4194304 bytes); a larger message fails the read and ends the
    // connection.
    ws->read_message_max(4u << 20);
    // serve() has already read the upgrade request, so it is passed in and not read from the
    // stream again.
    auto [aec] = co_await ws->async_accept(req, kAwait);
    if (aec) co_return;
    ws->binary(true);

    // Writes go through a queue so injected and forwarded messages never overlap.
    struct Outbox {
      std::deque<std::vector<uint8_t>> queue;
      bool writing = false;
      bool closing = false;  // a close frame follows the queue
    };
    auto outbox = std::make_shared<Outbox>();
    // ws holds only a reference to the stream, so the writer carries this pointer to keep the
    // stream alive as long as it may write.
    auto keep = stream;
    // Starts a writer unless one is running. A running writer picks up later messages by itself,
    // because queue and flags are used on the relay thread alone.
    auto drain = [self, ws, outbox, keep] {
      if (outbox->writing) return;
      outbox->writing = true;
      asio::co_spawn(
          self->ioc,
          [ws, outbox, keep]() -> asio::awaitable<void> {
            while (!outbox->queue.empty()) {
              // Moved into the coroutine's own frame, so the buffer stays valid until the write
              // completes.
              auto msg = std::move(outbox->queue.front());
              outbox->queue.pop_front();
              auto [wec, wn] = co_await ws->async_write(asio::buffer(msg), kAwait);
              (void)wn;
              if (wec) break;
            }
            // Reached once the queue is empty or a write has failed; clearing the flag here sends
            // the close frame once per request.
            if (std::exchange(outbox->closing, false)) {
              (void)co_await ws->async_close(websocket::close_code::normal, kAwait);
            }
            outbox->writing = false;
          },
          asio::detached);
    };
    auto send = [outbox, drain](std::vector<uint8_t> bytes) {
      outbox->queue.push_back(std::move(bytes));
      drain();
    };
    auto end = [outbox, drain] {
      outbox->closing = true;
      drain();
    };
    // Cuts the socket at once, without a close frame and without waiting for the queue, unlike
    // `end`.
    auto close = [w = std::weak_ptr<Plain>(stream)] {
      if (auto s = w.lock()) s->close();
    };

    // Tells a connection apart from a later one in the same role, for the cleanup at the end.
    const uint64_t id = self->next_id++;
    bool joined = false;
    beast::flat_buffer in;
    for (;;) {
      in.clear();
      auto [rec, rn] = co_await ws->async_read(in, kAwait);
      (void)rn;
      if (rec) break;
      auto data = in.cdata();
      const auto* p = static_cast<const uint8_t*>(data.data());
      std::vector<uint8_t> bytes(p, p + data.size());
      // The first message is taken as the join, whatever its content; it is recorded and not
      // forwarded as it stands.
      if (!joined) {
        joined = true;
        Member m{send, close, bytes, id, end};
        if (role == "cli") {
          {
            std::lock_guard lock(self->mu);
            self->cli_joins.push_back(bytes);
            self->cli_targets.emplace_back(req.target());
          }
          // A woken test can call send_to_cli() right away: that call is posted to this thread,
          // and nothing here suspends before the slot is filled and the peers are announced.
          self->cv.notify_all();
          self->cli = m;
        } else if (role == "app") {
          self->app = m;
        }
        self->announce();
        if (role == "cli" && self->options.stall_cli) {
          // Read nothing more: the cli's writes back up until its send deadline passes.
          auto stall = std::make_shared<asio::steady_timer>(self->ioc, asio::steady_timer::time_point::max());
          // The timer has no real expiry, so cancelling it at shutdown is what ends the wait.
          // Until then this connection isn't counted as having left, even after drop_cli().
          self->closers.push_back([w = std::weak_ptr<asio::steady_timer>(stall)] {
            if (auto t = w.lock()) t->cancel();
          });
          (void)co_await stall->async_wait(kAwait);
          break;
        }
        continue;
      }
      // Forward everything after the join to the other member.
      std::optional<Member>& other = role == "cli" ? self->app : self->cli;
      // With nobody on the other side the message is dropped, not kept for a later member.
      if (other) other->send(std::move(bytes));
    }
    // A newer connection may have taken the slot. If cli 3 reconnects as 5 and 3 ends afterwards,
    // the ids differ and 5 stays.
    if (role == "cli" && self->cli && self->cli->id == id) self->cli.reset();
    if (role == "cli" && joined) {
      {
        std::lock_guard lock(self->mu);
        // Counts connections that had joined, including ones that were dropped, closed or replaced
        // by a newer one.
        ++self->cli_leaves;
      }
      self->cv.notify_all();
    }
    if (role == "app" && self->app && self->app->id == id) self->app.reset();
  }

  // Decodes a join and copies its role, key, proof and salt into the frame shown to the other
  // side. Gives an empty vector when the bytes are not a join or encoding fails.
  static std::vector<uint8_t> peer_joined_from(const std::vector<uint8_t>& join_bytes) {
    auto frame = proto::decode_outer_frame(join_bytes);
    if (!frame) return {};
    const auto* join = std::get_if<proto::JoinFrame>(&*frame);
    if (!join) return {};
    proto::PeerJoinedFrame pj{join->role, join->device_pubkey, join->pairing_token_proof, join->connection_salt};
    auto bytes = proto::encode_outer_frame(pj);
    return bytes ? *bytes : std::vector<uint8_t>{};
  }

  // Runs after each join and does nothing until both sides are present. When one side rejoins,
  // both are told again.
  void announce() {
    if (!options.announce_peers || !cli || !app) return;
    cli->send(peer_joined_from(app->join));
    app->send(peer_joined_from(cli->join));
  }

  // Posts `f` to the relay thread and blocks until it has run, which is why capturing by reference
  // works. Calling it on the relay thread itself would wait forever.
  template <class F>
  void run_on_relay(F f) {
    std::promise<void> done;
    auto fut = done.get_future();
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    fut.wait();
  }
};

LoopbackRelay::LoopbackRelay(LoopbackRelayOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  // The TLS context has to exist before listen(), which checks it to decide whether to open the
  // inner listener.
  if (state_->options.tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(state_->options.tls->server_cert.string());
    state_->tls->use_private_key_file(state_->options.tls->server_key.string(), asio::ssl::context::pem);
  }
  // Listening before the thread starts means the port is known, and a failed bind has thrown, by
  // the time the constructor returns.
  state_->listen();
  state_->thread = std::thread([s = state_] { s->ioc.run(); });
}

LoopbackRelay::~LoopbackRelay() {
  // Close everything so every coroutine ends and the loop runs out of work by itself.
  asio::post(state_->ioc, [s = state_] {
    boost::system::error_code ec;
    s->acceptor.close(ec);
    s->inner.close(ec);
    // Closing the sockets and cancelling the stall timers makes the pending operations fail, so
    // their coroutines finish.
    for (auto& close : s->closers) close();
    s->closers.clear();
    // A member's send callback holds a reference to the state that stores it; emptying the slots
    // breaks that cycle.
    s->cli.reset();
    s->app.reset();
    s->work.reset();
  });
  state_->thread.join();
}

uint16_t LoopbackRelay::port() const { return state_->port; }

std::string LoopbackRelay::url(const std::string& suffix) const {
  // The host is a name here, so the certificate's names must include localhost for a client that
  // verifies it.
  if (state_->options.tls) return "wss://localhost:" + std::to_string(port()) + suffix;
  return "ws://127.0.0.1:" + std::to_string(port()) + suffix;
}

std::vector<std::vector<uint8_t>> LoopbackRelay::cli_joins() const {
  std::lock_guard lock(state_->mu);
  return state_->cli_joins;
}

std::vector<std::string> LoopbackRelay::cli_targets() const {
  std::lock_guard lock(state_->mu);
  return state_->cli_targets;
}

// The count runs from the relay's start, so n = 2 means the second leave so far, not two more. A
// timeout returns false without failing the test.
bool LoopbackRelay::wait_cli_leaves(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->cli_leaves >= n; });
}

size_t LoopbackRelay::health_requests() const {
  std::lock_guard lock(state_->mu);
  return state_->health_requests;
}

bool LoopbackRelay::wait_cli_joins(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->cli_joins.size() >= n; });
}

// Sends as if the app had. It returns once the message is queued, not when it is written, and
// drops it when no cli has joined.
void LoopbackRelay::send_to_cli(std::vector<uint8_t> bytes) {
  state_->run_on_relay([&] {
    if (state_->cli) state_->cli->send(std::move(bytes));
  });
}

// Breaks the connection without a WebSocket close; messages still queued may be lost.
void LoopbackRelay::drop_cli() {
  state_->run_on_relay([&] {
    if (state_->cli) {
      state_->cli->close();
      state_->cli.reset();
    }
  });
}

// Lets queued messages go out, then sends a normal close. The slot is emptied at once, so later
// messages no longer reach this connection.
void LoopbackRelay::close_cli() {
  state_->run_on_relay([&] {
    if (state_->cli) {
      state_->cli->end();
      state_->cli.reset();
    }
  });
}

// Affects new connections only; those already accepted keep running. Repeating the same value
// changes nothing.
void LoopbackRelay::set_refusing(bool refusing) {
  state_->run_on_relay([&] {
    if (refusing) {
      boost::system::error_code ec;
      state_->acceptor.close(ec);
    } else if (!state_->acceptor.is_open()) {
      state_->listen();
    }
  });
}

struct SilentListener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  // Keeps accepted sockets open, since destroying one would close it and the client would see an
  // end instead of silence.
  std::vector<tcp::socket> held;
  std::mutex mu;
  std::condition_variable cv;
  bool accepted = false;
  std::thread thread;
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      {
        std::lock_guard lock(mu);
        accepted = true;
      }
      cv.notify_all();
      // Queues the next accept, so the listener goes on taking connections.
      accept();
    });
  }
};

SilentListener::SilentListener() : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

SilentListener::~SilentListener() {
  // An accept stays pending, so run() would not return by itself. The join must come before the
  // members the handler uses are destroyed.
  impl_->ioc.stop();
  impl_->thread.join();
}

// The flag stays set, so this returns at once if any connection was accepted earlier.
bool SilentListener::wait_accepted(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->accepted; });
}

}  // namespace qv::link::testing
