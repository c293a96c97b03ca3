#include "webserver/request_parser.h"

#include <boost/beast/core/string.hpp>

namespace webserver {

RequestParser::RequestParser(RequestContext& context) : context_(context) {
  header_limit(static_cast<std::uint32_t>(kHeaderLimit));
  body_limit(kBodyLimit);
}

void RequestParser::on_request_impl(verb, string_view methodText, string_view target, int version,
                                    error_code&) {
  context_.beginRequest({methodText.data(), methodText.size()}, {target.data(), target.size()}, version);
}

void RequestParser::on_field_impl(field name, string_view nameText, string_view value, error_code&) {
  context_.addRequestHeader({nameText.data(), nameText.size()}, {value.data(), value.size()});
  if (name == field::expect && boost::beast::iequals(value, "100-continue")) expectContinue_ = true;
}

}  // namespace webserver
