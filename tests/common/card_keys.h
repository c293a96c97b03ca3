// The member keys of a card reply, in the order they are written; a reply
// without card data (the security-module id, a failure) has the first four.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace testsupport {

inline constexpr std::array<std::string_view, 31> kCardKeys = {
    "code",          "retcode",      "retmsg",       "errmsg",      "name",
    "sex",           "nation",       "born",         "address",     "cardno",
    "userlifeb",     "userlifee",    "police",       "CardType",    "EngName",
    "CertVol",       "PassID",       "IssuesTimes",  "FpDescribe",  "FpData",
    "FpFingerName1", "FpQuality1",   "FpRegResult1", "FpFeature1",  "FpFingerName2",
    "FpQuality2",    "FpRegResult2", "FpFeature2",   "photobase64", "frontImg",
    "backImg"};
inline constexpr std::span<const std::string_view> kResultKeys{kCardKeys.data(), 4};

}  // namespace testsupport
