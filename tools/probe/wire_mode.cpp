// quorvane-probe wire: the protocol codecs, byte for byte.
#include <iostream>
#include <stdexcept>

#include "probe/probe.hpp"
#include "protocol/compression.hpp"
#include "protocol/encoded_len.hpp"
#include "protocol/outer_frame.hpp"
#include "protocol/plain_msg.hpp"

namespace qv::probe {

namespace {

// Codec failures come back as values and are written as error lines here, while bad operands and
// unknown commands throw and reach the loop's catch. Either way the command gets a single "end".
void handle_wire(const std::vector<std::string>& w, std::ostream& out) {
  const std::string& cmd = w[0];
  if (cmd == "compress") {
    if (w.size() < 2 || (w[1] != "0" && w[1] != "1")) throw std::runtime_error("usage: compress <0|1> <hex>");
    // A missing hex word gives empty bytes, so "compress 1" runs on an empty payload.
    auto bytes = hex_arg(w, 2);
    out << "ok " << to_hex(proto::compress_payload(bytes, w[1] == "1")) << '\n';
  } else if (cmd == "decompress") {
    auto bytes = hex_arg(w, 1);
    auto r = proto::decompress_payload(bytes);
    if (r) {
      out << "ok " << to_hex(r->bytes()) << '\n';
    } else {
      write_error_line(out, r.error().message());
    }
  } else if (cmd == "outer") {
    auto frame = proto::decode_outer_frame(hex_arg(w, 1));
    if (!frame) {
      write_error_line(out, frame.error().text());
      return;
    }
    // Encodes the decoded frame afresh, so the answer shows what the encoder makes of it and not
    // an echo of the input.
    auto bytes = proto::encode_outer_frame(*frame);
    if (!bytes) {
      write_error_line(out, bytes.error().message());
      return;
    }
    out << "ok " << to_hex(*bytes) << '\n';
  } else if (cmd == "plain") {
    auto msg = proto::decode_plain_msg(hex_arg(w, 1));
    if (!msg) {
      write_error_line(out, msg.error().text());
      return;
    }
    auto bytes = proto::encode_plain_msg(*msg);
    if (!bytes) {
      write_error_line(out, bytes.error().message());
      return;
    }
    // The predicted length follows the hex for comparison: an exact prediction is half the number
    // of hex digits, 10 for 20 digits.
    out << "ok " << to_hex(*bytes) << ' ' << proto::predict_plain_msg_len(*msg) << '\n';
  } else {
    throw std::runtime_error("unknown command " + cmd);
  }
}

}  // namespace

int wire_mode(const std::vector<std::string>&) {
  // Has to come before the first read or write on the standard streams, since a later call has an
  // implementation-defined effect.
  std::ios::sync_with_stdio(false);
  return run_command_loop(std::cin, std::cout, handle_wire);
}

}  // namespace qv::probe
