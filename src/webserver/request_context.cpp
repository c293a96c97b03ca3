#include "webserver/request_context.h"

#include <algorithm>
#include <charconv>
#include <ostream>  // boost/core/detail/string_view.hpp needs it complete

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>

#include "webserver/header_name.h"
#include "webserver/http_date.h"

namespace webserver {

namespace {

constexpr std::string_view kJsonType = "application/json; charset=UTF-8";
constexpr std::string_view kJavascriptType = "application/javascript; charset=UTF-8";
// What a connection keeps between requests: the reply body buffer up to
// 16 KiB, other texts up to 1 KiB, a few header slots of short text.
constexpr std::size_t kKeptBodyCapacity = 16 * 1024;
constexpr std::size_t kKeptTextCapacity = 1024;
constexpr std::size_t kKeptFields = 24;
constexpr std::size_t kKeptFieldText = 256;

void releaseIfLarge(std::string& s, std::size_t keep) {
  if (s.capacity() > keep) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

template <class Fields>
void releaseFields(Fields& fields) {
  if (fields.size() > kKeptFields) {
    fields.resize(kKeptFields);
    fields.shrink_to_fit();
  }
  for (auto& f : fields) {
    releaseIfLarge(f.name, kKeptFieldText);
    releaseIfLarge(f.value, kKeptFieldText);
  }
}

bool isServerOwnedHeader(std::string_view canonical) {
  return canonical == "Date" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Connection";
}

bool statusHasBody(int status) {
  return status >= 200 && status != 204 && status != 304;
}

void appendNumber(std::string& out, std::size_t n) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, r.ptr);
}

void appendHeaderValue(std::string& out, std::string_view value) {
  const std::size_t start = out.size();
  out.append(value);
  if (value.find_first_of("\r\n") == std::string_view::npos) return;
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

}  // namespace

RequestContext::RequestContext(ResponseSink& sink) : sink_(sink) {}

void RequestContext::beginRequest(std::string_view method, std::string_view target, int version) {
  method_.assign(method);
  version_ = version;
  keepAlive_ = version >= 11;

  // An absolute-form target ("http://host/path?q") routes on its path.
  if (!target.empty() && target.front() != '/' && target != "*") {
    if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
      const std::string_view rest = target.substr(scheme + 3);
      const std::size_t pathStart = rest.find_first_of("/?");
      target = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    }
  }
  const std::size_t q = target.find('?');
  path_.assign(target.substr(0, q));
  if (q == std::string_view::npos) {
    rawQuery_.clear();
  } else {
    rawQuery_.assign(target.substr(q + 1));
  }

  reqCount_ = 0;
  query_.clear();
  queryParsed_ = false;
  resCount_ = 0;
  status_ = 200;
  committed_ = false;
  sent_ = false;
  body_.clear();
  continuation_ = nullptr;
}

void RequestContext::releaseLargeBuffers() {
  releaseIfLarge(method_, kKeptTextCapacity);
  releaseIfLarge(path_, kKeptTextCapacity);
  releaseIfLarge(rawQuery_, kKeptTextCapacity);
  releaseIfLarge(body_, kKeptBodyCapacity);
  releaseIfLarge(head_, kKeptTextCapacity);
  releaseFields(reqHeaders_);
  reqCount_ = 0;
  releaseFields(resHeaders_);
  resCount_ = 0;
  query_.releaseLarge();
  queryParsed_ = false;
}

void RequestContext::addRequestHeader(std::string_view name, std::string_view value) {
  if (reqCount_ == reqHeaders_.size()) reqHeaders_.emplace_back();
  Field& f = reqHeaders_[reqCount_++];
  f.name.assign(name);
  f.value.assign(value);
}

std::string RequestContext::requestHeader(std::string_view name) const {
  for (std::size_t i = 0; i < reqCount_; ++i) {
    if (boost::beast::iequals(reqHeaders_[i].name, name)) return reqHeaders_[i].value;
  }
  return {};
}

void RequestContext::ensureQuery() {
  if (queryParsed_) return;
  query_.parse(rawQuery_);
  queryParsed_ = true;
}

std::string RequestContext::queryValue(std::string_view name) {
  ensureQuery();
  const std::string* v = query_.first(name);
  return v ? *v : std::string{};
}

bool RequestContext::hasQueryKey(std::string_view name) {
  ensureQuery();
  return query_.first(name) != nullptr;
}

std::size_t RequestContext::findHeader(std::string_view name) const {
  for (std::size_t i = 0; i < resCount_; ++i) {
    if (canonicalNameEquals(resHeaders_[i].name, name)) return i;
  }
  return resCount_;
}

void RequestContext::removeHeader(std::string_view name) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < resCount_; ++i) {
    if (canonicalNameEquals(resHeaders_[i].name, name)) continue;
    if (kept != i) std::swap(resHeaders_[kept], resHeaders_[i]);
    ++kept;
  }
  resCount_ = kept;
}

void RequestContext::setHeader(std::string_view name, std::string_view value) {
  if (committed_) return;
  removeHeader(name);
  addHeader(name, value);
}

void RequestContext::addHeader(std::string_view name, std::string_view value) {
  if (committed_) return;
  if (resCount_ == resHeaders_.size()) resHeaders_.emplace_back();
  Field& slot = resHeaders_[resCount_];
  canonicalHeaderName(name, slot.name);
  slot.value.assign(value);
  // Keep the table sorted by name; a new value goes after the name's others.
  const auto begin = resHeaders_.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(resCount_);
  const auto pos = std::upper_bound(begin, end, slot.name,
                                    [](const std::string& n, const Field& f) { return n < f.name; });
  std::rotate(pos, end, end + 1);
  ++resCount_;
}

std::string RequestContext::getHeader(std::string_view name) const {
  const std::size_t i = findHeader(name);
  return i < resCount_ ? resHeaders_[i].value : std::string{};
}

void RequestContext::writeStatus(int status) {
  if (committed_) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
  committed_ = true;
}

void RequestContext::writeBody(std::string_view bytes) {
  if (sent_) return;
  if (!committed_) writeStatus(200);
  body_.append(bytes);
}

void RequestContext::buildHead() {
  head_.clear();
  head_.append(version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  appendNumber(head_, static_cast<std::size_t>(status_));
  head_.push_back(' ');
  const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(status_));
  if (known != boost::beast::http::status::unknown) {
    const auto reason = boost::beast::http::obsolete_reason(known);
    head_.append(reason.data(), reason.size());
  }
  head_.append("\r\n");
  for (std::size_t i = 0; i < resCount_; ++i) {
    const Field& f = resHeaders_[i];
    if (isServerOwnedHeader(f.name)) continue;
    head_.append(f.name);
    head_.append(": ");
    appendHeaderValue(head_, f.value);
    head_.append("\r\n");
  }
  head_.append("Date: ");
  head_.append(httpDateNow());
  head_.append("\r\n");
  if (statusHasBody(status_)) {
    head_.append("Content-Length: ");
    appendNumber(head_, body_.size());
    head_.append("\r\n");
  }
  if (version_ >= 11 && !keepAlive_) head_.append("Connection: close\r\n");
  if (version_ < 11 && keepAlive_) head_.append("Connection: keep-alive\r\n");
  head_.append("\r\n");
}

std::optional<logging::Error> RequestContext::flush() {
  if (sent_) return logging::Error("the response has already been sent");
  if (!committed_) writeStatus(200);
  buildHead();
  sent_ = true;
  const bool withBody = statusHasBody(status_) && method_ != "HEAD";
  return sink_.send(head_, withBody ? std::string_view(body_) : std::string_view{});
}

std::optional<logging::Error> RequestContext::finish() {
  if (sent_) return std::nullopt;
  return flush();
}

void RequestContext::replyEmpty(int status) {
  if (sent_) return;
  writeStatus(status);
  (void)flush();
}

void RequestContext::setDefaultContentType(std::string_view type) {
  if (!committed_ && findHeader("Content-Type") == resCount_) addHeader("Content-Type", type);
}

std::optional<logging::Error> RequestContext::appendJsonAndFlush(int status, std::string_view callback,
                                                                 bool jsonp,
                                                                 std::span<const json::Member> object) {
  if (sent_) return logging::Error("the response has already been sent");
  const bool indent = hasQueryKey("pretty");
  setDefaultContentType(jsonp ? kJavascriptType : kJsonType);
  writeStatus(status);
  if (jsonp) {
    body_.append(callback);
    body_.push_back('(');
  }
  json::appendStringObject(body_, object, indent);
  body_.push_back('\n');
  if (jsonp) body_.append(");");
  return flush();
}

HandlerResult RequestContext::continueOffLoop(Continuation rest) {
  if (!rest) return std::nullopt;
  if (deferAllowed_ && !continuation_) {
    continuation_ = std::move(rest);
    return std::nullopt;
  }
  return rest(*this);
}

std::optional<logging::Error> RequestContext::replyJson(int status, std::span<const json::Member> object) {
  return appendJsonAndFlush(status, {}, false, object);
}

std::optional<logging::Error> RequestContext::replyJsonp(int status, std::string_view callback,
                                                         std::span<const json::Member> object) {
  return appendJsonAndFlush(status, callback, true, object);
}

}  // namespace webserver
