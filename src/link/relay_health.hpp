#pragma once
// The relay's health endpoint over HTTP(S): fetch, read and judge.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "link/relay_compat.hpp"
#include "link/relay_transport.hpp"
#include "base/result.hpp"

namespace qv::link {

// Health bodies larger than this are refused unread.
inline constexpr size_t kHealthBodyLimit = 65536;
inline constexpr std::chrono::milliseconds kHealthTimeout{10000};

// GET `url`; a status outside 200..299, a transport error or an unreadable body is an error.
boost::asio::awaitable<Result<RelayHealthResponse>> fetch_relay_health(std::string url,
                                                                       RelayClientOptions options = {});

// The verdict on a relay, or nothing when the endpoint cannot be reached, read or judged within
// `timeout` (a silent relay must not hold the program).
boost::asio::awaitable<std::optional<RelayCompatibility>> check_relay_health(
    std::string relay, RelayClientOptions options = {}, std::chrono::milliseconds timeout = kHealthTimeout);

}  // namespace qv::link
