// The pieces of the endpoints that need no server: the waitTime rules, the
// card read command lines, the callback check and the reply records.
#include <gtest/gtest.h>

#include <set>

#include "card_keys.h"
#include "json/json_writer.h"
#include "service/webapi/endpoints.h"
#include "service/webapi/reader_mutex.h"
#include "service/webapi/records.h"
#include "service/webapi/reply.h"

using service::parseWaitTime;

TEST(WaitTime, Table) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"1", 1},        {"600", 600},      {"+30", 30},     {"030", 30},      {"-0001", std::nullopt},
      {"0", {}},       {"601", {}},       {"-5", {}},      {"", {}},         {"30s", {}},
      {"1e2", {}},     {" 30", {}},       {"30 ", {}},     {"+", {}},        {"++3", {}},
      {"0x10", {}},    {"1_0", {}},       {"3.0", {}},     {"00000000000000000000000600", 600},
      {"9223372036854775807", {}},        {"9223372036854775808", {}},      {"-9223372036854775809", {}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseWaitTime(text), want) << "'" << text << "'";
  }
}

TEST(ReadCommandLine, Table) {
  using service::readCommandLine;
  EXPECT_EQ(readCommandLine(false, false, {}), "cd ./reader/ && ./a.out -w ");
  EXPECT_EQ(readCommandLine(true, false, {}), "cd ./reader/ && ./a.out -w  -n ");
  EXPECT_EQ(readCommandLine(false, true, {}), "cd ./reader/ && ./a.out -w  -o ");
  EXPECT_EQ(readCommandLine(true, true, {}), "cd ./reader/ && ./a.out -w  -n  -o ");
  EXPECT_EQ(readCommandLine(true, true, 30), "cd ./reader/ && ./a.out -w  -n  -o  -t 30");
  EXPECT_EQ(readCommandLine(false, false, 600), "cd ./reader/ && ./a.out -w  -t 600");
}

TEST(Callback, OnlyPlainScriptNamesAreAccepted) {
  for (const char* ok : {"cb", "jQuery_123", "$", "a.b.c", "cbs[0]", "angular.callbacks._0", "X9"}) {
    EXPECT_TRUE(service::isSafeCallback(ok)) << ok;
  }
  for (const char* bad : {"", "a b", "alert(1)//", "<script>", "a;b", "a\nb", "cb()", "a-b", "\xC3\xA9",
                          "x\"", "a/b", "a=b"}) {
    EXPECT_FALSE(service::isSafeCallback(bad)) << bad;
  }
}

TEST(Records, KeysInDeclarationOrder) {
  service::CardMsg card;
  std::vector<std::string> keys;
  for (const auto& m : card.members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, std::vector<std::string>(testsupport::kCardKeys.begin(), testsupport::kCardKeys.end()));
  // members() and fields() agree key by key and point at the same member.
  auto fields = card.fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(fields[i].key, card.members()[i].key);
    *fields[i].target = "v" + std::to_string(i);
  }
  std::set<std::string> values;
  for (const auto& m : card.members()) values.emplace(m.value);
  EXPECT_EQ(values.size(), 31u);
  EXPECT_EQ(card.Police, "v12");
  EXPECT_EQ(card.BackImg, "v30");
}

TEST(Records, FixedFillings) {
  service::RetMsg ret;
  service::fillToolFailure(ret);
  std::string out;
  json::appendStringObject(out, ret.members(), false);
  EXPECT_EQ(out, R"({"code":"-1","retcode":"-1","retmsg":"执行读卡程序出错","errmsg":"执行读卡程序出错"})");

  service::CardMsg busy;
  busy.Name = "x";  // the busy filling only sets the result members
  service::fillBusy(busy);
  EXPECT_EQ(busy.Code, "-6");
  EXPECT_EQ(busy.RetCode, "0xFA");
  EXPECT_EQ(busy.RetMssage, "读卡中，请稍后重试");
  EXPECT_EQ(busy.ErrMsg, "");
}

TEST(Records, FillFromOutput) {
  service::RetMsg ret;
  EXPECT_FALSE(service::fillFromOutput(
      ret, R"({"CODE":"0","retcode":"0x90","name":"dropped","code":null,"retmsg":1,"errmsg":"e"})"));
  EXPECT_EQ(ret.Code, "0");
  EXPECT_EQ(ret.RetCode, "0x90");
  EXPECT_EQ(ret.RetMssage, "");
  EXPECT_EQ(ret.ErrMsg, "e");

  service::CardMsg card;
  (void)service::fillFromOutput(card, "diagnostic\n{\"code\":\"0\"}");
  EXPECT_EQ(card.Code, "");
  (void)service::fillFromOutput(card, R"( {"Cardtype":"J","PHOTOBASE64":"QUJD","name":"a\u0000b"} )");
  EXPECT_EQ(card.CardType, "J");
  EXPECT_EQ(card.PhotoBase64, "QUJD");
  EXPECT_EQ(card.Name, std::string("a\0b", 3));
}

TEST(ReaderLock, SingleAttemptAndReleaseOnEveryWayOut) {
  service::ReaderMutex m;
  {
    service::ReaderLock first(m);
    ASSERT_TRUE(first.owns());
    service::ReaderLock second(m);  // never waits
    EXPECT_FALSE(second.owns());
  }
  EXPECT_FALSE(m.held());
  try {
    service::ReaderLock lock(m);
    ASSERT_TRUE(lock.owns());
    throw std::runtime_error("handler fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.held());
  service::ReaderLock early(m);
  early.unlock();
  EXPECT_FALSE(m.held());
  service::ReaderLock again(m);
  EXPECT_TRUE(again.owns());
}
