#include <gtest/gtest.h>

#include <source_location>
#include <string>

#include "logging/base/caller_context.h"

namespace naming {

std::source_location inFunction() { return std::source_location::current(); }
std::source_location fromLambda() {
  return [](int) { return std::source_location::current(); }(0);
}
template <class T>
std::source_location inTemplate(T) {
  return std::source_location::current();
}
template <class T>
struct Box {
  std::source_location member() const { return std::source_location::current(); }
};
struct Callable {
  std::source_location operator()() const { return std::source_location::current(); }
  bool operator<(const Callable&) const { return true; }
  Callable() : made(std::source_location::current()) {}
  std::source_location made;
};
namespace {
std::source_location hidden() { return std::source_location::current(); }
}  // namespace

}  // namespace naming

namespace {

using logging::CallerContext;
using logging::qualifiedFunctionName;

TEST(QualifiedFunctionName, SignaturesTable) {
  struct Case {
    const char* signature;
    const char* want;
  };
  const Case cases[] = {
      {"void service::Start(const service::Config&)", "service.Start"},
      {"int main()", "main"},
      {"void free_fn()", "free_fn"},
      {"ns::X::X()", "ns.X.X"},
      {"ns::X::~X()", "ns.X.~X"},
      {"static void ns::X::st()", "ns.X.st"},
      {"virtual void Suite_Case_Test::TestBody()", "Suite_Case_Test.TestBody"},
      {"bool ns::X::operator==(const ns::X&) const", "ns.X.operator=="},
      {"bool ns::X::operator<(const ns::X&) const", "ns.X.operator<"},
      {"ns::X& ns::X::operator<<(int)", "ns.X.operator<<"},
      {"auto ns::X::operator<=>(const ns::X&) const", "ns.X.operator<=>"},
      {"void ns::X::operator()()", "ns.X.operator()"},
      {"ns::X::operator bool() const", "ns.X.operator bool"},
      {"void* ns::X::operator new(std::size_t)", "ns.X.operator new"},
      {"void ns::X::tm(T) [with T = int]", "ns.X.tm"},
      {"void ns::Box<T>::put(T) const [with T = int]", "ns.Box.put"},
      {"std::map<int, T> ns::g(T) [with T = double]", "ns.g"},
      {"const char* ns::name() &&", "ns.name"},
      {"ns::f(const std::string&)::<lambda(int)>", "ns.f.lambda"},
      {"ns::f(const std::string&)::<lambda(int)>::<lambda()>", "ns.f.lambda.lambda"},
      {"main()::<lambda()>", "main.lambda"},
      {"void ns::f(const std::string&)::Local::m()", "ns.f.Local.m"},
      {"void ns::{anonymous}::anon()", "ns.{anonymous}.anon"},
      {"void (* ns::getfp())(int)", "ns.getfp"},
      {"std::function<void(int)> ns::make(int)", "ns.make"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qualifiedFunctionName(c.signature), c.want) << c.signature;
}

TEST(QualifiedFunctionName, NamesOfRealCallSites) {
  auto name = [](const std::source_location& loc) {
    return CallerContext{{}, loc}.function();
  };
  EXPECT_EQ(name(naming::inFunction()), "naming.inFunction");
  EXPECT_EQ(name(naming::fromLambda()), "naming.fromLambda.lambda");
  EXPECT_EQ(name(naming::inTemplate(std::string("x"))), "naming.inTemplate");
  EXPECT_EQ(name(naming::Box<int>{}.member()), "naming.Box.member");
  EXPECT_EQ(name(naming::Callable{}()), "naming.Callable.operator()");
  EXPECT_EQ(name(naming::Callable{}.made), "naming.Callable.Callable");
  EXPECT_EQ(name(naming::hidden()), "naming.{anonymous}.hidden");
}

TEST(CallerContext, PathsAndLine) {
  const auto loc = std::source_location::current();
  const CallerContext ctx{{}, loc};
  EXPECT_EQ(ctx.fullPath(), std::string_view(__FILE__));
  EXPECT_EQ(ctx.fileName(), "caller_context_test.cpp");
  EXPECT_EQ(ctx.line(), static_cast<long>(loc.line()));
}

TEST(CallerContext, ShortPathIsRelativeToTheStartDirectory) {
  // ctest starts this program in the directory of its sources.
  if (logging::startDirectory() != std::string(LOGGING_TEST_DIR) + "/")
    GTEST_SKIP() << "not started in " << LOGGING_TEST_DIR;
  const CallerContext ctx{{}, std::source_location::current()};
  EXPECT_EQ(ctx.shortPath(), "caller_context_test.cpp");
}

TEST(CallerContext, UnknownCallSite) {
  const CallerContext ctx{std::chrono::system_clock::time_point(std::chrono::nanoseconds(7)),
                          std::source_location()};
  EXPECT_EQ(ctx.line(), -1);
  EXPECT_EQ(ctx.function(), logging::kUnknownCallSite);
  EXPECT_EQ(ctx.fullPath(), logging::kUnknownCallSite);
  EXPECT_EQ(ctx.fileName(), logging::kUnknownCallSite);
  EXPECT_EQ(ctx.nanoseconds(), 7);
}

}  // namespace
