#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/base/operand.h"

namespace {

using logging::Error;
using logging::Operand;

struct ComposeCase {
  const char* name;
  std::vector<Operand> ops;
  std::string want;
};

TEST(ComposeMessage, JoinsOperandsWithBlanksOnlyBetweenNonTexts) {
  const std::optional<Error> none;
  const std::optional<Error> some = Error("disk full");
  const std::vector<ComposeCase> cases = {
      {"empty list", {}, ""},
      {"one text", {"start!"}, "start!"},
      {"texts touch", {"a", "b", "c"}, "abc"},
      {"text then error", {"runtime error:", Error("boom")}, "runtime error:boom"},
      {"text then absent error", {"error:", none}, "error:<nil>"},
      {"text then nullptr", {"error:", nullptr}, "error:<nil>"},
      {"present optional error", {"error:", some}, "error:disk full"},
      {"two numbers", {2, 3}, "2 3"},
      {"text then number", {"x", 2}, "x2"},
      {"number then text", {2, "x"}, "2x"},
      {"two errors", {Error("e1"), Error("e2")}, "e1 e2"},
      {"nil then number", {nullptr, 7}, "<nil> 7"},
      {"mixed", {"port", 8080, 9090, "ok", Error("e"), -1}, "port8080 9090oke -1"},
      {"exception", {std::runtime_error("bad"), 1}, "bad 1"},
      {"empty texts", {"", ""}, ""},
      {"empty text keeps numbers apart", {1, "", 2}, "12"},
      {"unsigned and 64-bit", {std::uint64_t{18446744073709551615u}, std::int64_t{-5}},
       "18446744073709551615 -5"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::composeMessage(c.ops), c.want) << c.name;
}

struct FormatCase {
  const char* format;
  std::vector<Operand> ops;
  std::string want;
};

TEST(FormatMessage, PrintfStyleVerbs) {
  const std::vector<FormatCase> cases = {
      {"%s读取配置失败:%s为空", {"config/config.json", "serverPort"},
       "config/config.json读取配置失败:serverPort为空"},
      {"plain", {}, "plain"},
      {"", {}, ""},
      {"%v and %s", {Error("e"), nullptr}, "e and <nil>"},
      {"%d%%", {42}, "42%"},
      {"100%%", {}, "100%"},
      {"%s %s", {"only"}, "only %!s(MISSING)"},
      {"%s", {"a", "b", 3}, "a%!(EXTRA b, 3)"},
      {"%d", {"text"}, "%!d(string=text)"},
      {"%x", {5}, "%!x(int=5)"},
      {"%d", {nullptr}, "%!d(<nil>)"},
      {"end %", {}, "end %!(NOVERB)"},
      {"%界", {"a"}, "%!界(string=a)"},
  };
  for (const auto& c : cases) EXPECT_EQ(logging::formatMessage(c.format, c.ops), c.want) << c.format;
}

}  // namespace
