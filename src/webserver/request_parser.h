// RequestParser: Beast's HTTP/1.x request parser feeding a RequestContext.
// The request line starts the context's next request (beginRequest) and each
// header field is added to it; the body is read and dropped (no handler of
// this server takes a body). Limits: 64 KiB for the request line and header
// section (error::header_limit), 1 MiB for the body (error::body_limit, raised
// as soon as a Content-Length shows it). One parser reads one request; make a
// new one for the next request of the connection (it allocates nothing).
//
// Framing and Host, beyond what Beast checks (error::bad_transfer_encoding,
// error::bad_value, both answered 400 with the connection closed):
// - a Transfer-Encoding whose last coding is not "chunked" leaves the body's
//   length unknown, and so does any Transfer-Encoding in an HTTP/1.0 request;
//   reading on would take the body for the next request;
// - an HTTP/1.1 request without a Host header, or any request with more than
//   one, is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>

#include "webserver/request_context.h"

namespace webserver {

inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::uint64_t kBodyLimit = 1024 * 1024;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(RequestContext& context);

  // Whether the request asked for "100-continue" before sending its body.
  bool expectsContinue() const { return expectContinue_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  void on_request_impl(verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  RequestContext& context_;
  bool expectContinue_ = false;
  int version_ = 11;
  int hostFields_ = 0;
  bool transferEncoding_ = false;
};

}  // namespace webserver
