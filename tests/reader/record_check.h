// Checks of the reader tool's JSON replies: the whole output must be one
// valid JSON object (json::isValidJson) whose members are exactly the given
// keys, in that order, each a string; the decoded values come from
// json::decodeStringFields.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace readertest {

using Record = std::map<std::string, std::string, std::less<>>;

// On success fills *values with every member's decoded text.
::testing::AssertionResult parseRecord(std::string_view text,
                                       std::span<const std::string_view> keys, Record* values);

}  // namespace readertest
