#include "webserver/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace webserver {

RequestParser::RequestParser(RequestContext& context) : context_(context) {
  header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  body_limit(kBodyLimit);
}

void RequestParser::on_request_impl(verb, string_view methodText, string_view target, int version,
                                    error_code&) {
  version_ = version;
  context_.beginRequest({methodText.data(), methodText.size()}, {target.data(), target.size()}, version);
}

void RequestParser::on_field_impl(field name, string_view nameText, string_view value, error_code&) {
  context_.addRequestHeader({nameText.data(), nameText.size()}, {value.data(), value.size()});
  switch (name) {
    case field::expect:
      if (boost::beast::iequals(value, "100-continue")) expectContinue_ = true;
      break;
    case field::host:
      ++hostFields_;
      break;
    case field::transfer_encoding:
      transferEncoding_ = true;
      break;
    default:
      break;
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  namespace http = boost::beast::http;
  // chunked() is how the parser itself frames the body: a value that it does
  // not take as ending in "chunked" (such as "chunked, chunked") must be
  // refused here, or its body would be read as the next request.
  if (transferEncoding_ && (version_ < 11 || !chunked())) {
    ec = http::error::bad_transfer_encoding;
  } else if (hostFields_ > 1 || (version_ >= 11 && hostFields_ == 0)) {
    ec = http::error::bad_value;
  }
}

}  // namespace webserver
