#include "session/relay_session.hpp"

#include "link/relay_compat.hpp"
#include "link/relay_errors.hpp"
#include "link/relay_transport.hpp"
#include "session/process_stats.hpp"

namespace qv::session {

namespace {

class RelaySocketWriter : public SocketWriter {
 public:
  explicit RelaySocketWriter(link::RelayWriter w) : writer_(std::move(w)) {}
  asio::awaitable<Result<void>> send(link::FrameBytes frame) override {
    auto r = co_await link::send_with_timeout(writer_, std::move(frame));
    co_return r;
  }
  asio::awaitable<void> close() override {
    writer_.close();
    co_return;
  }

 private:
  link::RelayWriter writer_;
};

class RelayFrameSource : public FrameSource {
 public:
  explicit RelayFrameSource(link::RelayReader r) : reader_(std::move(r)) {}
  asio::awaitable<InboundFrame> next() override {
    link::RelayMessage m = co_await reader_.next();
    InboundFrame f;
    switch (m.kind) {
      case link::RelayMessage::Kind::Binary:
        f.kind = InboundFrame::Kind::Binary;
        f.bytes = std::move(m.bytes);
        break;
      case link::RelayMessage::Kind::Text:
        f.kind = InboundFrame::Kind::Other;
        break;
      case link::RelayMessage::Kind::Closed:
        f.kind = InboundFrame::Kind::Closed;
        break;
      case link::RelayMessage::Kind::Failed:
        f.kind = InboundFrame::Kind::Failed;
        f.error = std::move(m.error);
        break;
    }
    co_return f;
  }

 private:
  link::RelayReader reader_;
};

}  // namespace

asio::awaitable<Result<platform::ExitStatus>> run_relay_session(RelaySessionStart start, RunnerOptions options) {
  PairedLink pl;
  pl.room_id = start.room_id;
  pl.keys = start.keys;
  pl.pairing = start.pairing;
  pl.writer = std::make_unique<RelaySocketWriter>(std::move(start.writer));
  pl.reader = std::make_unique<RelayFrameSource>(std::move(start.reader));
  pl.reconnect = [target = start.connect_target](
                     std::function<bool(WriterPtr)> writers) -> asio::awaitable<Result<SourcePtr>> {
    link::WriterUpdateSink sink = [writers](link::RelayWriter w) {
      return writers(std::make_unique<RelaySocketWriter>(std::move(w)));
    };
    auto reader = co_await link::reconnect_transport(*target, sink);
    if (!reader) co_return fail(reader.error());
    co_return SourcePtr(std::make_unique<RelayFrameSource>(std::move(*reader)));
  };
  pl.negotiate = [](const proto::HelloV2& hello) -> NegotiationReply {
    auto r = link::negotiate_protocol(hello);
    if (auto* ack = std::get_if<proto::HelloAckV2>(&r)) return *ack;
    return std::get<proto::ProtocolRejectV2>(r);
  };
  std::shared_ptr<SessionObserver> observer = options.observer ? options.observer : std::make_shared<SessionObserver>();
  options.observer = observer;
  pl.report_relay_error = [observer](const proto::ErrorFrame& e) {
    link::report_relay_error(e.message, e.code, *observer);
  };
  if (!options.sample)
    options.sample = [](const std::string& name, std::optional<std::uint32_t> child) {
      return sample_process_stats(name, child);
    };
  auto r = co_await run_paired_session(std::move(start.target), std::move(pl), std::move(options));
  co_return r;
}

link::RelaySessionRunner relay_session_runner(std::shared_ptr<SessionObserver> observer) {
  return [observer](link::PairedSession paired) -> asio::awaitable<Result<platform::ExitStatus>> {
    RelaySessionStart start{std::move(paired.target),        paired.room_id,
                            paired.keys,                     std::move(paired.pairing),
                            std::move(paired.writer),        std::move(paired.reader),
                            std::move(paired.connect_target)};
    RunnerOptions options;
    if (observer) options.observer = observer;
    auto r = co_await run_relay_session(std::move(start), std::move(options));
    co_return r;
  };
}

}  // namespace qv::session
