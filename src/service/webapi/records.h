// The reply records: RetMsg (the four result members) and CardMsg (the same
// four followed by twenty-seven card members). Every member is a text, every
// member is always written, in declaration order, under its exact key.
// Filling from the reader tool's output uses the JSON reader's rules: the
// whole output is validated first, keys match exactly or by case folding,
// only string values are taken, nothing is ever cleared.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace service {

inline constexpr std::string_view kBusyCode = "-6";
inline constexpr std::string_view kBusyRetCode = "0xFA";
inline constexpr std::string_view kBusyMessage = "读卡中，请稍后重试";
inline constexpr std::string_view kToolFailureCode = "-1";
inline constexpr std::string_view kToolFailureMessage = "执行读卡程序出错";

struct RetMsg {
  std::string Code, RetCode, RetMssage, ErrMsg;

  std::array<json::Member, 4> members() const;
  std::array<json::StringField, 4> fields();
};

struct CardMsg {
  std::string Code, RetCode, RetMssage, ErrMsg;
  std::string Name, Sex, Nation, Born, Address, CardNo, UserLifeB, UserLifeE, Police;
  std::string CardType, EngName, CertVol, PassID, IssuesTimes;
  std::string FpDescribe, FpData;
  std::string FpFingerName1, FpQuality1, FpRegResult1, FpFeature1;
  std::string FpFingerName2, FpQuality2, FpRegResult2, FpFeature2;
  std::string PhotoBase64, FrontImg, BackImg;

  std::array<json::Member, 31> members() const;
  std::array<json::StringField, 31> fields();
};

// Decodes the tool's output into the record; the outcome is informational.
template <class Record>
std::expected<void, json::DecodeError> fillFromOutput(Record& record, std::string_view output) {
  auto fields = record.fields();
  return json::decodeStringFields(output, fields);
}

void fillBusy(CardMsg& record);

template <class Record>
void fillToolFailure(Record& record) {
  record.Code = kToolFailureCode;
  record.RetCode = kToolFailureCode;
  record.RetMssage = kToolFailureMessage;
  record.ErrMsg = kToolFailureMessage;
}

}  // namespace service
