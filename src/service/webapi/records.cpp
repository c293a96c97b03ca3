#include "service/webapi/records.h"

namespace service {

std::array<json::Member, 4> RetMsg::members() const {
  return {{{"code", Code}, {"retcode", RetCode}, {"retmsg", RetMssage}, {"errmsg", ErrMsg}}};
}

std::array<json::StringField, 4> RetMsg::fields() {
  return {{{"code", &Code}, {"retcode", &RetCode}, {"retmsg", &RetMssage}, {"errmsg", &ErrMsg}}};
}

// One list of keys and members serves both directions.
#define CARD_MSG_MEMBERS(X)                                                                     \
  X("code", Code) X("retcode", RetCode) X("retmsg", RetMssage) X("errmsg", ErrMsg)              \
  X("name", Name) X("sex", Sex) X("nation", Nation) X("born", Born) X("address", Address)      \
  X("cardno", CardNo) X("userlifeb", UserLifeB) X("userlifee", UserLifeE) X("police", Police)  \
  X("CardType", CardType) X("EngName", EngName) X("CertVol", CertVol) X("PassID", PassID)      \
  X("IssuesTimes", IssuesTimes) X("FpDescribe", FpDescribe) X("FpData", FpData)                \
  X("FpFingerName1", FpFingerName1) X("FpQuality1", FpQuality1)                                \
  X("FpRegResult1", FpRegResult1) X("FpFeature1", FpFeature1)                                  \
  X("FpFingerName2", FpFingerName2) X("FpQuality2", FpQuality2)                                \
  X("FpRegResult2", FpRegResult2) X("FpFeature2", FpFeature2)                                  \
  X("photobase64", PhotoBase64) X("frontImg", FrontImg) X("backImg", BackImg)

std::array<json::Member, 31> CardMsg::members() const {
#define AS_MEMBER(key, field) json::Member{key, field},
  return {{CARD_MSG_MEMBERS(AS_MEMBER)}};
#undef AS_MEMBER
}

std::array<json::StringField, 31> CardMsg::fields() {
#define AS_FIELD(key, field) json::StringField{key, &field},
  return {{CARD_MSG_MEMBERS(AS_FIELD)}};
#undef AS_FIELD
}

void fillBusy(CardMsg& record) {
  record.Code = kBusyCode;
  record.RetCode = kBusyRetCode;
  record.RetMssage = kBusyMessage;
  record.ErrMsg.clear();
}

}  // namespace service
