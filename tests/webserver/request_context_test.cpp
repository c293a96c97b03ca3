// RequestContext on a fake sink: query reading, header names, the status
// written once, and the exact bytes of each kind of reply.
#include <gtest/gtest.h>

#include <array>
#include <optional>
// GCC 12 with AddressSanitizer reports std::regex internals as maybe used
// uninitialized (a false positive inside the library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include "recording_sink.h"
#include "webserver/error_reply.h"
#include "webserver/header_name.h"
#include "webserver/request_context.h"

namespace {

using webserver::RequestContext;

// Responses are compared byte for byte, but Date carries the current time; wire() rewrites only
// its value to D, matching a Date line that sits between two CRLFs, as every header after the
// status line does.
struct FakeSink : testsupport::RecordingSink {
  // The bytes with the Date value replaced by "D".
  std::string wire() const { return std::regex_replace(bytes, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: D\r\n"); }
};

// Each test gets a fresh sink and a context writing into it; sink is declared first so that it
// exists when c is built from it.
struct RequestContextTest : ::testing::Test {
  FakeSink sink;
  RequestContext c{sink};
  // version is written as in the reply cases: 11 for HTTP/1.1, 10 for HTTP/1.0.
  void request(std::string_view target, std::string_view method = "GET", int version = 11) {
    c.beginRequest(method, target, version);
  }
};

// Serialises compactly to {"a":"b"} plus a newline, 10 bytes; indented it is 15 bytes, and wrapped
// as cb(...); it gains 5 more, giving 15 and 20.
const std::array<json::Member, 1> kAB{json::Member{"a", "b"}};

// --- the request ---

struct TargetCase {
  const char* target;
  const char* path;
  const char* query;
};

TEST_F(RequestContextTest, SplitsTheTargetIntoPathAndRawQuery) {
  const TargetCase cases[] = {
      {"/api/ReadMsg", "/api/ReadMsg", ""},
      {"/api/ReadMsg?", "/api/ReadMsg", ""},
      {"/a?b=1&c", "/a", "b=1&c"},
      {"/a?b?c", "/a", "b?c"},
      {"/api/Read%4Dsg?x=%41", "/api/Read%4Dsg", "x=%41"},
      {"*", "*", ""},
      {"http://host:80/x/y?q=1", "/x/y", "q=1"},
  };
  // One context serves every case, so each beginRequest must replace the previous path and query.
  for (const auto& tc : cases) {
    request(tc.target);
    EXPECT_EQ(c.path(), tc.path) << tc.target;
    EXPECT_EQ(c.rawQuery(), tc.query) << tc.target;
  }
}

TEST_F(RequestContextTest, RequestHeadersMatchInAnyCase) {
  request("/");
  c.addRequestHeader("Origin", "http://a");
  c.addRequestHeader("access-control-request-headers", "X-Y");
  // A second Origin spelled in another case does not replace the first: the lookup below returns
  // the earliest value.
  c.addRequestHeader("origin", "http://second");
  EXPECT_EQ(c.requestHeader("ORIGIN"), "http://a");
  EXPECT_EQ(c.requestHeader("Access-Control-Request-Headers"), "X-Y");
  // An absent header reads as an empty string.
  EXPECT_EQ(c.requestHeader("Referer"), "");
}

struct QueryCase {
  const char* query;
  const char* name;
  std::optional<std::string> first;  // nothing: the parameter is absent
};

// Pairs split on both '&' and ';', empty pairs are skipped, names match case-sensitively and
// without trimming, '+' becomes a space, and the first pair with a name wins. A pair whose escapes
// do not decode drops out whole while the others stay: in a=%zz&callback=cb, a is absent but
// callback is cb. A key with no '=' has an empty value.
TEST_F(RequestContextTest, ReadsQueryParameters) {
  using S = std::string;
  const QueryCase cases[] = {
      {"", "callback", std::nullopt},
      {"callback=", "callback", S("")},
      {"callback", "callback", S("")},
      {"callback=cb1&callback=cb2", "callback", S("cb1")},
      {"a=%zz&callback=cb", "callback", S("cb")},
      {"a=%zz&callback=cb", "a", std::nullopt},
      {"callback=c%zzb", "callback", std::nullopt},
      {"callback=ab%4", "callback", std::nullopt},
      {"callback=ab%", "callback", std::nullopt},
      {"%zz=1&a=2", "a", S("2")},
      {"x=1;callback=cb", "callback", S("cb")},
      {"x=1;callback=cb", "x", S("1")},
      {"callback=a+b", "callback", S("a b")},
      {"callback=a%2Bb", "callback", S("a+b")},
      {"ie=%31", "ie", S("1")},
      {"ie=+1", "ie", S(" 1")},
      {"IE=1", "ie", std::nullopt},
      {"a=%e4%B8%AD", "a", S("\xe4\xb8\xad")},
      {"a=%ff", "a", S("\xff")},
      {"%61=x", "a", S("x")},
      {"&&;;a=1;&", "a", S("1")},
      {"a=1=2", "a", S("1=2")},
      {"=v", "", S("v")},
      {" a = b ", " a ", S(" b ")},
      {"a=%00b", "a", S(std::string("\0b", 2))},
  };
  // queryValue gives an empty string for an absent key too, so only hasQueryKey tells callback=
  // from no callback at all.
  for (const auto& tc : cases) {
    request(std::string("/?") + tc.query);
    EXPECT_EQ(c.hasQueryKey(tc.name), tc.first.has_value()) << tc.query << " / " << tc.name;
    EXPECT_EQ(c.queryValue(tc.name), tc.first.value_or("")) << tc.query << " / " << tc.name;
  }
}

// beginRequest resets the per-request state: query, request headers, response headers, the status
// back to 200 and the committed flag.
TEST_F(RequestContextTest, NextRequestStartsFromNothing) {
  request("/first?a=1");
  c.addRequestHeader("Origin", "x");
  EXPECT_EQ(c.queryValue("a"), "1");
  c.setHeader("Content-Type", "text/plain");
  c.addHeader("X-One", "1");
  c.writeStatus(404);
  // flush sends the 404; an empty result means the write succeeded.
  ASSERT_FALSE(c.flush());

  request("/second?b=2");
  EXPECT_EQ(c.path(), "/second");
  EXPECT_FALSE(c.hasQueryKey("a"));
  EXPECT_EQ(c.queryValue("b"), "2");
  EXPECT_EQ(c.requestHeader("Origin"), "");
  EXPECT_EQ(c.getHeader("Content-Type"), "");
  EXPECT_EQ(c.status(), 200);
  EXPECT_FALSE(c.committed());
  sink.bytes.clear();
  // With no Content-Type set, replyJson adds its own JSON type.
  ASSERT_FALSE(c.replyJson(200, kAB));
  EXPECT_EQ(sink.wire(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nDate: D\r\n"
            "Content-Length: 10\r\n\r\n{\"a\":\"b\"}\n");
}

// --- header names ---

TEST(HeaderName, Canonical) {
  // The first letter and each letter after '-' go upper case and the rest lower; a name with a
  // character outside the plain token set, such as a space or a UTF-8 byte, comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-requested-with", "X-Requested-With"},
      {"access-control-ALLOW-origin", "Access-Control-Allow-Origin"},
      {"-x", "-X"},
      {"a--b", "A--B"},
      {"x1-y2", "X1-Y2"},
      {"etag", "Etag"},
      {"bad name", "bad name"},
      {"b\xc3\xa4" "d", "b\xc3\xa4" "d"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(webserver::canonicalHeaderName(in), out) << in;
    // canonicalNameEquals takes the canonical form first and must accept every raw spelling that
    // maps to it.
    EXPECT_TRUE(webserver::canonicalNameEquals(out, in)) << in;
  }
  EXPECT_FALSE(webserver::canonicalNameEquals("Content-Type", "content-typ"));
  // A name that canonicalisation leaves unchanged equals only itself exactly, so its case is not
  // folded.
  EXPECT_FALSE(webserver::canonicalNameEquals("Bad name", "bad name"));
}

// Response headers go out sorted by canonical name, values added under one name keep their order,
// and the server's own Date and Content-Length follow after them.
TEST_F(RequestContextTest, HeadersUnderCanonicalNamesGoOutSorted) {
  request("/");
  c.setHeader("content-type", "text/plain");
  c.setHeader("CONTENT-TYPE", "application/json");  // replaces
  c.addHeader("vary", "Origin");
  c.addHeader("Vary", "Access-Control-Request-Method");
  c.setHeader("access-control-allow-origin", "*");
  // CR and LF each become a space, so a value cannot begin a new header line: the expected line is
  // X-Bad: a  Injected: 1.
  c.addHeader("X-Bad", "a\r\nInjected: 1");
  // Content-Length and Connection set here are dropped; the length written comes from the body, 2
  // for hi.
  c.setHeader("Content-Length", "999");  // the server's own
  c.setHeader("connection", "upgrade");   // the server's own
  EXPECT_EQ(c.getHeader("Content-type"), "application/json");
  // getHeader returns the first of several values.
  EXPECT_EQ(c.getHeader("VARY"), "Origin");
  c.writeBody("hi");
  ASSERT_FALSE(c.flush());
  EXPECT_EQ(sink.wire(),
            "HTTP/1.1 200 OK\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Content-Type: application/json\r\n"
            "Vary: Origin\r\n"
            "Vary: Access-Control-Request-Method\r\n"
            "X-Bad: a  Injected: 1\r\n"
            "Date: D\r\n"
            "Content-Length: 2\r\n\r\nhi");
}

// --- status ---

TEST_F(RequestContextTest, FirstStatusWinsAndFreezesTheHeaders) {
  // writeStatus commits the response: its status stays, later statuses and header changes are
  // ignored, yet nothing is sent until a body is written.
  request("/");
  c.setHeader("X-Before", "1");
  c.writeStatus(201);
  c.writeStatus(404);
  c.setHeader("X-After", "1");
  c.setHeader("X-Before", "2");
  c.addHeader("X-Before", "3");
  EXPECT_EQ(c.status(), 201);
  EXPECT_TRUE(c.committed());
  EXPECT_EQ(c.getHeader("X-Before"), "1");
  EXPECT_EQ(sink.sends, 0);  // nothing goes out before the body is known
  // Both the 500 and replyJson's default Content-Type are ignored because the headers froze at
  // 201, so the reply has no Content-Type; the body still goes out with its length of 10.
  ASSERT_FALSE(c.replyJson(500, kAB));
  EXPECT_EQ(sink.wire(),
            "HTTP/1.1 201 Created\r\nX-Before: 1\r\nDate: D\r\nContent-Length: 10\r\n\r\n{\"a\":\"b\"}\n");
}

// Once the response is sent, each further reply either reports an error or does nothing, finish
// reports none, and the sink sees no second send.
TEST_F(RequestContextTest, ReplyAfterTheResponseWentOutWritesNothing) {
  request("/");
  ASSERT_FALSE(c.replyJson(200, kAB));
  const std::string first = sink.bytes;
  EXPECT_TRUE(c.replyJson(404, kAB));
  EXPECT_TRUE(c.replyJsonp(200, "cb", kAB));
  c.replyEmpty(204);
  c.writeBody("more");
  EXPECT_FALSE(c.finish());
  EXPECT_EQ(sink.bytes, first);
  EXPECT_EQ(sink.sends, 1);
}

// --- replies ---

struct ReplyCase {
  const char* name;
  const char* target;
  const char* method;
  int version;
  bool keepAlive;
  const char* presetType;  // Content-Type set before the reply, or nullptr
  // Which reply the case makes; Nothing makes none, leaving finish to send an empty 200 with
  // Content-Length 0.
  enum { Json, Jsonp, Empty204, Empty404, Nothing } kind;
  const char* expected;
};

// pretty turns on indentation whenever the key is present, whatever its value, even false or
// empty, but Pretty does not. A preset Content-Type replaces the default one. An empty 204 has no
// Content-Length while an empty 404 has 0, and HEAD keeps the GET length without the body.
// Connection is written only when keep-alive differs from the version's default.
TEST_F(RequestContextTest, ReplyBytes) {
  const ReplyCase cases[] = {
      {"json", "/", "GET", 11, true, nullptr, ReplyCase::Json,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nDate: D\r\n"
       "Content-Length: 10\r\n\r\n{\"a\":\"b\"}\n"},
      {"json pretty", "/?pretty", "GET", 11, true, nullptr, ReplyCase::Json,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nDate: D\r\n"
       "Content-Length: 15\r\n\r\n{\n  \"a\": \"b\"\n}\n"},
      {"pretty=false", "/?x=1&pretty=false", "GET", 11, true, nullptr, ReplyCase::Json,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nDate: D\r\n"
       "Content-Length: 15\r\n\r\n{\n  \"a\": \"b\"\n}\n"},
      {"Pretty is not pretty", "/?Pretty", "GET", 11, true, nullptr, ReplyCase::Json,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nDate: D\r\n"
       "Content-Length: 10\r\n\r\n{\"a\":\"b\"}\n"},
      {"preset type stays", "/", "GET", 11, true, "application/json", ReplyCase::Json,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: D\r\n"
       "Content-Length: 10\r\n\r\n{\"a\":\"b\"}\n"},
      {"jsonp", "/", "GET", 11, true, nullptr, ReplyCase::Jsonp,
       "HTTP/1.1 200 OK\r\nContent-Type: application/javascript; charset=UTF-8\r\nDate: D\r\n"
       "Content-Length: 15\r\n\r\ncb({\"a\":\"b\"}\n);"},
      {"jsonp pretty", "/?pretty=", "GET", 11, true, "text/html;charset=utf-8", ReplyCase::Jsonp,
       "HTTP/1.1 200 OK\r\nContent-Type: text/html;charset=utf-8\r\nDate: D\r\n"
       "Content-Length: 20\r\n\r\ncb({\n  \"a\": \"b\"\n}\n);"},
      {"empty 204", "/", "OPTIONS", 11, true, nullptr, ReplyCase::Empty204,
       "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n"},
      {"empty 404", "/", "GET", 11, true, nullptr, ReplyCase::Empty404,
       "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"HEAD keeps the length, drops the body", "/", "HEAD", 11, true, nullptr, ReplyCase::Json,
       "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=UTF-8\r\nDate: D\r\n"
       "Content-Length: 10\r\n\r\n"},
      {"nothing written", "/", "GET", 11, true, nullptr, ReplyCase::Nothing,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.1 closing", "/", "GET", 11, false, nullptr, ReplyCase::Empty404,
       "HTTP/1.1 404 Not Found\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0", "/", "GET", 10, false, nullptr, ReplyCase::Empty404,
       "HTTP/1.0 404 Not Found\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
      {"HTTP/1.0 keep-alive", "/", "GET", 10, true, nullptr, ReplyCase::Empty404,
       "HTTP/1.0 404 Not Found\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
  };
  // The sink is reset per case so that wire() and sends describe only this case's response.
  for (const auto& tc : cases) {
    sink.bytes.clear();
    sink.sends = 0;
    request(tc.target, tc.method, tc.version);
    c.setKeepAlive(tc.keepAlive);
    // Set after beginRequest, which clears the response headers.
    if (tc.presetType) c.setHeader("Content-Type", tc.presetType);
    switch (tc.kind) {
      case ReplyCase::Json: EXPECT_FALSE(c.replyJson(200, kAB)) << tc.name; break;
      case ReplyCase::Jsonp: EXPECT_FALSE(c.replyJsonp(200, "cb", kAB)) << tc.name; break;
      case ReplyCase::Empty204: c.replyEmpty(204); break;
      case ReplyCase::Empty404: c.replyEmpty(404); break;
      case ReplyCase::Nothing: break;
    }
    EXPECT_FALSE(c.finish()) << tc.name;
    EXPECT_EQ(sink.wire(), tc.expected) << tc.name;
    EXPECT_EQ(sink.sends, 1) << tc.name;
  }
}

TEST_F(RequestContextTest, DateIsAnHttpDate) {
  request("/");
  c.replyEmpty(204);
  // Checks the IMF-fixdate layout: weekday, two-digit day, month name, a year from 2000 to 2099,
  // the time and GMT.
  EXPECT_TRUE(std::regex_search(
      sink.bytes, std::regex("\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                             "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) 20[0-9]{2} "
                             "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] GMT\r\n")))
      << sink.bytes;
}

// With the sink failing, replyJson and replyJsonp return the write error; replyEmpty returns
// nothing but still leaves the context marked as sent.
TEST_F(RequestContextTest, WriteErrorIsReturned) {
  sink.fail = true;
  request("/");
  const auto jsonErr = c.replyJson(200, kAB);
  ASSERT_TRUE(jsonErr);
  EXPECT_EQ(jsonErr->text, "write: broken pipe");
  // A fresh request for each reply, so each call is the first one on the context.
  request("/");
  EXPECT_TRUE(c.replyJsonp(200, "cb", kAB));
  request("/");
  c.replyEmpty(204);  // never fails
  EXPECT_TRUE(c.sent());
}

TEST_F(RequestContextTest, StatusOutsideTheRangeIsWrittenAs500) {
  request("/");
  // 42 is outside the range of statuses, so both status() and the status line become 500.
  c.replyEmpty(42);
  EXPECT_EQ(c.status(), 500);
  EXPECT_EQ(sink.bytes.rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u) << sink.bytes;
}

// --- sendErrorReply ---

TEST_F(RequestContextTest, ErrorReplies) {
  // sendErrorReply answers with the error's own status and message, replaces the text of other()
  // errors by 500 Internal Server Error, writes plain JSON even when callback is given, indents
  // under pretty, and for HEAD writes GET's head alone. The 404 body {"message":"Not Found"} plus
  // a newline is 24 bytes.
  struct Case {
    const char* target;
    const char* method;
    webserver::HandlerError error;
    const char* expected;
  };
  const Case cases[] = {
      {"/x", "GET", webserver::HandlerError::statusError(404, "Not Found"),
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=UTF-8\r\nDate: D\r\n"
       "Content-Length: 24\r\n\r\n{\"message\":\"Not Found\"}\n"},
      {"/x?callback=cb&pretty", "POST", webserver::HandlerError::statusError(405, "Method Not Allowed"),
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json; charset=UTF-8\r\nDate: D\r\n"
       "Content-Length: 38\r\n\r\n{\n  \"message\": \"Method Not Allowed\"\n}\n"},
      {"/x", "GET", webserver::HandlerError::other("secret detail"),
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json; charset=UTF-8\r\n"
       "Date: D\r\nContent-Length: 36\r\n\r\n{\"message\":\"Internal Server Error\"}\n"},
      // HEAD: the head that GET would get, its Content-Length included, and no body.
      {"/x", "HEAD", webserver::HandlerError::statusError(404, "Not Found"),
       "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=UTF-8\r\nDate: D\r\n"
       "Content-Length: 24\r\n\r\n"},
      {"/x?pretty", "HEAD", webserver::HandlerError::statusError(405, "Method Not Allowed"),
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json; charset=UTF-8\r\nDate: D\r\n"
       "Content-Length: 38\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    sink.bytes.clear();
    request(tc.target, tc.method);
    webserver::sendErrorReply(tc.error, c);
    EXPECT_EQ(sink.wire(), tc.expected) << tc.target << " " << tc.method;
  }
}

TEST_F(RequestContextTest, ErrorReplyKeepsAnEarlierContentTypeAndSkipsACommittedResponse) {
  request("/x");
  c.setHeader("Content-Type", "text/html;charset=utf-8");
  webserver::sendErrorReply(webserver::HandlerError::statusError(404, "Not Found"), c);
  // The error reply keeps a Content-Type set before it instead of its JSON type.
  EXPECT_NE(sink.bytes.find("\r\nContent-Type: text/html;charset=utf-8\r\n"), std::string::npos);

  sink.bytes.clear();
  request("/x");
  c.writeStatus(200);
  webserver::sendErrorReply(webserver::HandlerError::other("write failed"), c);
  // sends was not reset after the first error reply, so 1 means the second one made no send at
  // all.
  EXPECT_EQ(sink.sends, 1);
  EXPECT_TRUE(sink.bytes.empty());
  EXPECT_EQ(c.status(), 200);
}

}  // namespace
