// The Asio and Beast names shared by the files of the HTTP frame: the
// executor of a loop thread, the connection socket (a generic stream socket,
// so that serveConnection can serve a Unix socket pair too), the clock of
// every time-out.
#pragma once

#include <chrono>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

// GCC 12 takes Asio's coroutine frame allocator (aligned_alloc, released by
// its own operator delete) for a mismatched pair; it is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace webserver::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Executor = asio::io_context::executor_type;
using Socket = asio::generic::stream_protocol::socket;

}  // namespace webserver::detail
