#include "json/json_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "utf8_reference.h"

namespace {

using json::DecodeError;
using Kind = DecodeError::Kind;

// A record in the shape the service decodes: config and reply keys side by side.
struct Record {
  std::string code = "-", retcode = "-", cardType = "-", photo = "-", port = "-";
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{code=" << r.code << " retcode=" << r.retcode << " CardType=" << r.cardType
            << " photo=" << r.photo << " serverPort=" << r.port << "}";
}

std::expected<void, DecodeError> decode(std::string_view text, Record& r) {
  const json::StringField fields[] = {
      {"code", &r.code},   {"retcode", &r.retcode},   {"CardType", &r.cardType},
      {"photobase64", &r.photo}, {"serverPort", &r.port},
  };
  return json::decodeStringFields(text, fields);
}

struct DecodeCase {
  const char* what;
  std::string_view text;
  std::optional<Kind> error;  // none: decoding succeeds
  Record want;
};

using namespace std::string_literals;

const DecodeCase kDecodeCases[] = {
    // Matching keys and applying members.
    {"exact key", R"({"serverPort":"8080"})", {}, {.port = "8080"}},
    {"key in capitals", R"({"SERVERPORT":"80"})", {}, {.port = "80"}},
    {"reply keys in another case", R"({"CODE":"0","Cardtype":"1","PHOTOBASE64":"QUJD"})", {},
     {.code = "0", .cardType = "1", .photo = "QUJD"}},
    {"last string wins", R"({"serverPort":"1","serverPort":"2"})", {}, {.port = "2"}},
    {"later null keeps the earlier string", R"({"code":"1","code":null})", {}, {.code = "1"}},
    {"null leaves the field", R"({"code":null})", {}, {}},
    {"members not mentioned stay", R"({})", {}, {}},
    {"white space around and inside", " \t\r\n{ \"code\" :\r\n \"1\" ,\t\"retcode\":\"2\" }\n ", {},
     {.code = "1", .retcode = "2"}},
    // A value of the wrong type fails the decode but the other members still apply.
    {"number value", R"({"serverPort":8080,"code":"7"})", Kind::TypeMismatch, {.code = "7"}},
    {"number after a string keeps the string", R"({"code":"1","code":0})", Kind::TypeMismatch,
     {.code = "1"}},
    {"bool, object and array values", R"({"code":true,"retcode":{"a":"b"},"CardType":["x"],"photobase64":"p"})",
     Kind::TypeMismatch, {.photo = "p"}},
    {"wrong type under an unknown key is no mismatch", R"({"other":1,"code":"1"})", {}, {.code = "1"}},
    // Top-level values other than an object.
    {"top-level null", "null", {}, {}},
    {"top-level null with white space", " null\n", {}, {}},
    {"top-level array", R"([{"code":"1"}])", Kind::NotObject, {}},
    {"top-level string", R"("code")", Kind::NotObject, {}},
    {"top-level number", "1", Kind::NotObject, {}},
    {"top-level true", "true", Kind::NotObject, {}},
    // Not one valid JSON text: nothing is set.
    {"empty text", "", Kind::Syntax, {}},
    {"white space only", " \r\n\t", Kind::Syntax, {}},
    {"byte-order mark", "\xEF\xBB\xBF{\"code\":\"1\"}", Kind::Syntax, {}},
    {"form feed as white space", "\f{\"code\":\"1\"}", Kind::Syntax, {}},
    {"trailing garbage", R"({"code":"1"}x)", Kind::Syntax, {}},
    {"two objects", R"({"code":"1"}{"code":"2"})", Kind::Syntax, {}},
    {"a line of text before", "reading card\n{\"code\":\"1\"}", Kind::Syntax, {}},
    {"trailing comma", R"({"code":"1",})", Kind::Syntax, {}},
    {"raw line feed in a string", "{\"code\":\"a\nb\"}", Kind::Syntax, {}},
    {"bad escape", R"({"code":"\x41"})", Kind::Syntax, {}},
    {"unclosed object", R"({"code":"1")", Kind::Syntax, {}},
    {"single quotes", "{'code':'1'}", Kind::Syntax, {}},
    // Decoding string values.
    {"escapes", R"({"code":"\"\\\/\b\f\n\r\t\u00e9\u4e2D\u0000|"})", {},
     {.code = "\"\\/\b\f\n\r\t\u00e9\u4e2d\0|"s}},
    {"UTF-8 passes unchanged", "{\"code\":\"\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\"}", {},
     {.code = "\u4e2d\u6587 \U0001F600"}},
    {"each invalid byte becomes U+FFFD", "{\"code\":\"a\xFF\xFE" "b\"}", {},
     {.code = "a\uFFFD\uFFFDb"}},
    {"truncated sequence, one U+FFFD per byte", "{\"code\":\"\xE4\xB8\"}", {},
     {.code = "\uFFFD\uFFFD"}},
    {"overlong sequence", "{\"code\":\"\xC0\xAF\xE0\x80\xAF\"}", {},
     {.code = "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"}},
    {"surrogate encoded in UTF-8", "{\"code\":\"\xED\xA0\x80\"}", {},
     {.code = "\uFFFD\uFFFD\uFFFD"}},
    {"above U+10FFFF", "{\"code\":\"\xF4\x90\x80\x80\"}", {},
     {.code = "\uFFFD\uFFFD\uFFFD\uFFFD"}},
    {"GBK bytes", "{\"code\":\"\xD5\xC5\xC8\xFD\"}", {},
     {.code = "\uFFFD\uFFFD\uFFFD\uFFFD"}},
    {"surrogate pair escape is one character", R"({"code":"\ud83d\ude00"})", {},
     {.code = "\U0001F600"}},
    {"lone high surrogate escape", R"({"code":"\ud800x"})", {}, {.code = "\uFFFDx"}},
    {"lone low surrogate escape", R"({"code":"\uDC00"})", {}, {.code = "\uFFFD"}},
    {"high surrogate before another escape", R"({"code":"\ud800\n"})", {}, {.code = "\uFFFD\n"}},
    {"inverted pair", R"({"code":"\udd1e\ud834"})", {}, {.code = "\uFFFD\uFFFD"}},
    {"lone high surrogate, then a pair", R"({"code":"\ud800\ud83d\ude00"})", {},
     {.code = "\uFFFD\U0001F600"}},
    // Keys the record lacks are skipped with their values.
    {"unknown keys with nested values",
     R"({"x":{"code":"no","a":[1,{"b":"}]"}]},"y":[["]",{}],-1.5e3,true,null],"z":"\"code\":","code":"yes"})",
     {}, {.code = "yes"}},
    {"keys that only look alike", R"({"cod":"1","codee":"2","c\u00f6de":"3","":"4","\uff43ode":"5"})", {}, {}},
};

TEST(DecodeStringFields, FillsByTheRecordRules) {
  for (const DecodeCase& c : kDecodeCases) {
    Record r;
    const auto result = decode(c.text, r);
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().kind, *c.error) << c.what << ": " << result.error().message;
      EXPECT_FALSE(result.error().message.empty()) << c.what;
    } else {
      EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().message;
    }
    EXPECT_EQ(r, c.want) << c.what;
  }
}

// Fields declared so that a folded match comes before an exact one.
TEST(DecodeStringFields, MatchesExactFirstThenFirstFoldedInDeclarationOrder) {
  struct Case {
    std::string_view key;  // as written in the text, escapes and all
    int field;             // index into the fields below, -1 for none
  } const cases[] = {
      {"code", 1},          {"Code", 0},           {"CODE", 0},   {"\\u0043ode", 0},
      {"c\\u006fde", 1},    {"cardtype", 2},       {"CARDTYPE", 2}, {"sk", 3},
      {"SK", 3},            {"s\\u212a", 3},       {"s\xE2\x84\xAA", 3},  // Kelvin sign
      {"\\u017fk", 3},      {"\xC5\xBF" "K", 3},   // long s
      {"cod", -1},          {"codes", -1},         {"", -1},      {"code\\u0000", -1},
      {"\xEF\xBC\xA3ode", -1},                    // full-width C
      {"c\xFF" "de", -1},   {"\xC3\x87ode", -1},  // invalid byte, C with cedilla
      {"\\ud800ode", -1},
  };
  for (const Case& c : cases) {
    std::array<std::string, 4> values;
    const json::StringField fields[] = {
        {"Code", &values[0]}, {"code", &values[1]}, {"CardType", &values[2]}, {"sk", &values[3]}};
    const std::string text = "{\"" + std::string(c.key) + "\":\"v\"}";
    ASSERT_TRUE(json::decodeStringFields(text, fields).has_value()) << text;
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(values[i], i == c.field ? "v" : "") << text << " field " << i;
  }
}

TEST(DecodeStringFields, FieldKeysOutsideAsciiFoldToo) {
  std::string sigma, kelvin;
  const json::StringField fields[] = {{"\xCE\xA3\xCE\xB9", &sigma}, {"\xE2\x84\xAA", &kelvin}};
  ASSERT_TRUE(json::decodeStringFields(R"({"\u03c2\u0399":"1","k":"2"})", fields).has_value());
  EXPECT_EQ(sigma, "1");
  EXPECT_EQ(kelvin, "2");
}

TEST(DecodeStringFields, DescribesFailuresForTheLog) {
  struct Case {
    std::string_view text;
    std::string_view message;
  } const cases[] = {
      {"", "json: unexpected end of input"},
      {"{\"serverPort\":\"80\"", "json: unexpected end of input"},
      {"\xEF\xBB\xBF{}", "json: invalid byte 0xef at offset 0 where a value should begin"},
      {"{\"serverPort\" 80}", "json: invalid character '8' at offset 14 after an object key"},
      {"{\"a\":1}}", "json: invalid character '}' at offset 7 after the top-level value"},
      {"[1,]", "json: invalid character ']' at offset 3 where a value should begin"},
      {"\"a\tb\"", "json: invalid byte 0x09 at offset 2 in a string"},
      {"{\"serverPort\":8080}", "json: cannot store a number in string field \"serverPort\""},
      {"[]", "json: the text is an array, not an object"},
  };
  for (const Case& c : cases) {
    std::string port;
    const json::StringField fields[] = {{"serverPort", &port}};
    const auto result = json::decodeStringFields(c.text, fields);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(DecodeStringFields, NestingUpTo10000LevelsIsAccepted) {
  auto nested = [](int depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  EXPECT_TRUE(json::isValidJson(nested(10000, "")));
  EXPECT_FALSE(json::isValidJson(nested(10001, "")));
  EXPECT_FALSE(json::isValidJson(std::string(200000, '[')));
  EXPECT_FALSE(json::isValidJson(nested(9999, "{\"a\":[]}")));

  std::string code;
  const json::StringField fields[] = {{"code", &code}};
  const std::string text = "{\"deep\":" + nested(9000, "\"]\"") + ",\"code\":\"1\"}";
  ASSERT_TRUE(json::decodeStringFields(text, fields).has_value());
  EXPECT_EQ(code, "1");
  const auto tooDeep = json::decodeStringFields(nested(10001, ""), fields);
  ASSERT_FALSE(tooDeep.has_value());
  EXPECT_EQ(tooDeep.error().message, "json: nesting deeper than 10000 levels");
}

// Random string bodies (raw bytes, possibly invalid UTF-8, between escapes)
// at every start alignment decode like the byte-at-a-time reference.
TEST(DecodeStringFields, BulkDecodingMatchesReference) {
  struct Escape {
    std::string_view text, decoded;
  } const escapes[] = {
      {"\\n", "\n"}, {"\\\"", "\""}, {"\\\\", "\\"}, {"\\/", "/"}, {"\\u00e9", "\u00e9"},
      {"\\ud83d\\ude00", "\U0001F600"}, {"\\ud800", "\uFFFD"}, {"\\u2028", "\u2028"},
  };
  const std::string_view pieces[] = {"\xE4\xB8\xAD", "\xF0\x9F\x98\x80", "\xC3\xA9", "\xE2\x80\xA8"};
  std::mt19937 rng(2024);
  for (int round = 0; round < 3000; ++round) {
    std::string body, want;
    const int parts = static_cast<int>(rng() % 4);
    for (int part = 0; part <= parts; ++part) {
      std::string run;
      const std::size_t len = rng() % 40;
      while (run.size() < len) {
        if (rng() % 6 == 0) {
          run += pieces[rng() % std::size(pieces)];
        } else {
          const auto b = static_cast<unsigned char>(rng() % 256);
          run.push_back(b < 0x20 || b == '"' || b == '\\' ? 'A' : static_cast<char>(b));
        }
      }
      body += run;
      want += json_test::sanitize(run);
      if (part < parts) {
        const Escape& e = escapes[rng() % std::size(escapes)];
        body += e.text;
        want += e.decoded;
      }
    }
    const std::string text = std::string(round % 32, ' ') + "{\"code\":\"" + body + "\"}";
    std::string code;
    const json::StringField fields[] = {{"code", &code}};
    ASSERT_TRUE(json::decodeStringFields(text, fields).has_value()) << text;
    ASSERT_EQ(code, want) << text;
  }
}

}  // namespace
