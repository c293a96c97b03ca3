// Checks of the reader tool's JSON replies: the whole output must be one
// valid JSON object (json::isValidJson) whose members are exactly the given
// keys, in that order, each a string; the decoded values come from
// json::decodeStringFields.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace readertest {

inline constexpr std::array<std::string_view, 31> kCardKeys = {
    "code",          "retcode",    "retmsg",       "errmsg",        "name",
    "sex",           "nation",     "born",         "address",       "cardno",
    "userlifeb",     "userlifee",  "police",       "CardType",      "EngName",
    "CertVol",       "PassID",     "IssuesTimes",  "FpDescribe",    "FpData",
    "FpFingerName1", "FpQuality1", "FpRegResult1", "FpFeature1",    "FpFingerName2",
    "FpQuality2",    "FpRegResult2", "FpFeature2", "photobase64",   "frontImg",
    "backImg"};
inline constexpr std::span<const std::string_view> kResultKeys{kCardKeys.data(), 4};

using Record = std::map<std::string, std::string, std::less<>>;

// On success fills *values with every member's decoded text.
::testing::AssertionResult parseRecord(std::string_view text,
                                       std::span<const std::string_view> keys, Record* values);

}  // namespace readertest
