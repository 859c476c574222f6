/*
 * Checks who is found to own the far end of a loopback TCP connection, using made-up tables in the
 * format of the kernel's tcp and tcp6 lists. Each case builds its rows from a local address, a
 * remote address, a state and a uid, and asks whether uid 1000 owns the peer's side. An exact
 * socket decides first, and a listener on the port counts when there is none.
 */
#include "platform/tcp_owner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::platform {
namespace tcp_owner_test {

// Our connection 127.0.0.1:40000 -> 127.0.0.1:7000 (0x1B58), as the kernel lists sockets.
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
std::string row(std::string_view local, std::string_view remote, std::string_view state, unsigned uid) {
  return "   0: " + std::string(local) + " " + std::string(remote) + " " + std::string(state) +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 12345 1 0000000000000000\n";
}
constexpr std::string_view kPeer = "0100007F:1B58";
constexpr std::string_view kLocal = "0100007F:9C40";
constexpr std::string_view kAny = "00000000:0000";
const std::string kPeer6 = "0000000000000000FFFF00000100007F:1B58";  // ::ffff:127.0.0.1
const std::string kLocal6 = "0000000000000000FFFF00000100007F:9C40";
const std::string kAnyListen6 = "00000000000000000000000000000000:1B58";  // [::]:7000
const std::string kAny6 = "00000000000000000000000000000000:0000";

TEST(PeerSocketOwner, TheListenersSideOfOurConnectionDecides) {
  const TcpEndpoint local = tcp_endpoint_v4({127, 0, 0, 1}, 40000);
  const TcpEndpoint peer = tcp_endpoint_v4({127, 0, 0, 1}, 7000);
  struct Case {
    std::string name;
    std::string tcp;
    std::string tcp6;
    bool ours;
  };
  // State 01 is established and 0A listening. Our own end of the connection proves nothing: in the
  // second case its row has uid 1000, yet the peer's row has uid 0 and the answer is false. With
  // two matching listeners both must be ours, and empty or unreadable tables give false.
  const std::vector<Case> cases = {
      {"accepted by us", row(kPeer, kLocal, "01", 1000) + row(kLocal, kPeer, "01", 1000), "", true},
      {"accepted by another user", row(kPeer, kLocal, "01", 0) + row(kLocal, kPeer, "01", 1000), "", false},
      // The exact socket wins over a listener entry of either user.
      {"exact beats listener", row("0100007F:1B58", kAny, "0A", 1000) + row(kPeer, kLocal, "01", 0), "", false},
      {"half-open, our listener", row("0100007F:1B58", kAny, "0A", 1000), "", true},
      {"half-open, any-address listener", row("00000000:1B58", kAny, "0A", 1000), "", true},
      {"half-open, another's listener", row("00000000:1B58", kAny, "0A", 0), "", false},
      {"listener on another port", row("0100007F:1B59", kAny, "0A", 1000), "", false},
      {"listener not listening", row("0100007F:1B58", kAny, "01", 1000), "", false},
      {"two listeners, one not ours", row("0100007F:1B58", kAny, "0A", 1000), row(kAnyListen6, kAny6, "0A", 0), false},
      {"dual-stack accept", "", row(kPeer6, kLocal6, "01", 1000), true},
      {"dual-stack accept by another", "", row(kPeer6, kLocal6, "01", 0), false},
      {"dual-stack listener", "", row(kAnyListen6, kAny6, "0A", 1000), true},
      {"nothing listed", "", "", false},
      {"garbage", "x\n   0: zz:zz 00:00 0A\n", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(peer_socket_owned_by(kHeader + c.tcp, kHeader + c.tcp6, local, peer, 1000), c.ours) << c.name;
  }
}

}  // namespace tcp_owner_test
}  // namespace qv::platform
