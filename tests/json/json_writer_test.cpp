#include "json/json_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "utf8_reference.h"

namespace {

std::string quoteOf(std::string_view s) {
  std::string out;
  json::appendQuoted(out, s);
  return out;
}

using namespace std::string_literals;

TEST(AppendQuoted, EscapesByTheServiceRules) {
  struct Case {
    std::string in, out;
  } const cases[] = {
      {"", R"("")"},
      {"<b>&x", R"("\u003cb\u003e\u0026x")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f\x0b\x1b\x1f"s + '\0', R"("\u0008\u000c\u000b\u001b\u001f\u0000")"},
      {"a/b\x7f", "\"a/b\x7f\""},  // slash and DEL unchanged
      {"QUJD+/9=", R"("QUJD+/9=")"},
      {"\u2028x\u2029", R"("\u2028x\u2029")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},  // the neighbours pass
      {"\u4e2d\u00e9\U0001F600", "\"\u4e2d\u00e9\U0001F600\""},
      {"\xFF", R"("\ufffd")"},
      {"a\xE4\xB8", R"("a\ufffd\ufffd")"},              // truncated at the end
      {"\xE4\xB8" "a", R"("\ufffd\ufffda")"},           // truncated inside
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                // overlong '/'
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},      // overlong, three bytes
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},      // a surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80\xBF", R"("\ufffd\ufffd")"},                // lone continuation bytes
  };
  for (const Case& c : cases) EXPECT_EQ(quoteOf(c.in), c.out) << c.in;
}

TEST(AppendQuoted, AppendsToWhatIsThere) {
  std::string out = "cb(";
  json::appendQuoted(out, "x");
  EXPECT_EQ(out, "cb(\"x\"");
}

TEST(AppendStringObject, WritesCompactAndIndentedForms) {
  const json::Member failure[] = {{"code", "-1"},
                                  {"retcode", "-1"},
                                  {"retmsg", "执行读卡程序出错"},
                                  {"errmsg", "执行读卡程序出错"}};
  const json::Member one[] = {{"a<", "1\n"}};
  struct Case {
    std::span<const json::Member> members;
    bool indent;
    std::string want;
  } const cases[] = {
      {failure, false,
       R"({"code":"-1","retcode":"-1","retmsg":"执行读卡程序出错","errmsg":"执行读卡程序出错"})"},
      {failure, true,
       "{\n  \"code\": \"-1\",\n  \"retcode\": \"-1\",\n  \"retmsg\": \"执行读卡程序出错\",\n"
       "  \"errmsg\": \"执行读卡程序出错\"\n}"},
      {one, false, R"({"a\u003c":"1\n"})"},
      {one, true, "{\n  \"a\\u003c\": \"1\\n\"\n}"},
      {{}, false, "{}"},
      {{}, true, "{}"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    json::appendStringObject(out, c.members, c.indent);
    EXPECT_EQ(out, "x" + c.want);
  }
}

// A random string mixing plain bytes, bytes that need escaping, valid UTF-8
// and arbitrary bytes.
std::string randomText(std::mt19937& rng, std::size_t maxLen) {
  static const std::string_view pieces[] = {
      "\"", "\\", "<", ">", "&", "\n", "\x01", "\x7f", "/", "\u00e9", "\u4e2d",
      "\U0001F600", "\u2028", "\u2029", "\xE2\x80", "\xED\xA0\x80", "\xC0\xAF", "\xFF",
  };
  std::string s;
  const std::size_t len = rng() % (maxLen + 1);
  while (s.size() < len) {
    switch (rng() % 4) {
      case 0: s += pieces[rng() % std::size(pieces)]; break;
      case 1: s.push_back(static_cast<char>(rng() % 256)); break;
      default: s.append(rng() % 24, static_cast<char>('A' + rng() % 26));
    }
  }
  return s;
}

TEST(AppendQuoted, BulkEscaperMatchesByteAtATimeReference) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    const std::string buf = randomText(rng, 160);
    for (std::size_t from = 0; from < std::min<std::size_t>(buf.size(), 32) + 1; ++from) {
      const std::string_view s = std::string_view(buf).substr(from);
      ASSERT_EQ(quoteOf(s), json_test::quote(s)) << "round " << round << " from " << from;
    }
  }
  // Long texts dense with escapes, whose output outgrows the input many times over.
  for (int round = 0; round < 20; ++round) {
    const std::string s = randomText(rng, 6000);
    ASSERT_EQ(quoteOf(s), json_test::quote(s)) << "long round " << round;
  }
  // Runs of one escaped byte, of every length up to well past the point where
  // the escapes have used up the room made for the first round.
  for (const char c : {'<', '\x01', '"'}) {
    for (std::size_t n = 1; n <= 120; ++n) {
      const std::string s(n, c);
      ASSERT_EQ(quoteOf(s), json_test::quote(s)) << n << " times " << int(c);
    }
  }
  const std::string angles(5000, '<');
  EXPECT_EQ(quoteOf(angles), json_test::quote(angles));
  const std::string base64(300 * 1024 + 5, 'Q');
  EXPECT_EQ(quoteOf(base64), '"' + base64 + '"');
}

TEST(AppendStringObject, ReadsBackAsTheInputWithInvalidBytesReplaced) {
  std::mt19937 rng(99);
  for (int round = 0; round < 2000; ++round) {
    const std::string key = randomText(rng, 8) + "k";
    const std::string value = randomText(rng, 120);
    const json::Member members[] = {{"other", "x"}, {key, value}};
    std::string text;
    json::appendStringObject(text, members, round % 2 == 0);
    ASSERT_TRUE(json::isValidJson(text)) << text;

    // The key is read back through exact matching of its decoded form.
    std::string got = "unset";
    const std::string decodedKey = json_test::sanitize(key);
    const json::StringField fields[] = {{decodedKey, &got}};
    ASSERT_TRUE(json::decodeStringFields(text, fields).has_value()) << text;
    ASSERT_EQ(got, json_test::sanitize(value)) << text;
  }
}

}  // namespace
