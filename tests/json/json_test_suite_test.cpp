// The public JSONTestSuite corpus (tests/data/jsontestsuite, MIT licence):
// every y_ text is accepted, every n_ text rejected, and each i_ text is
// decided as the table below says.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "json/json_reader.h"

namespace {

namespace fs = std::filesystem;

const fs::path kDir = fs::path(JSON_TEST_DATA) / "test_parsing";

std::map<std::string, std::string> corpus(char prefix) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(kDir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 2 || name[0] != prefix || name[1] != '_') continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[name] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// Texts the standard lets a parser accept or reject, and what this reader does.
const std::map<std::string, bool> kImplementationDefined = {
    // Numbers beyond any machine range still follow the grammar; the reader
    // never converts a number, so it accepts them.
    {"i_number_double_huge_neg_exp.json", true},
    {"i_number_huge_exp.json", true},
    {"i_number_neg_int_huge_exp.json", true},
    {"i_number_pos_double_huge_exp.json", true},
    {"i_number_real_neg_overflow.json", true},
    {"i_number_real_pos_overflow.json", true},
    {"i_number_real_underflow.json", true},
    {"i_number_too_big_neg_int.json", true},
    {"i_number_too_big_pos_int.json", true},
    {"i_number_very_big_negative_int.json", true},
    // Unpaired or misordered surrogate escapes are grammatical; decoding turns
    // each unpaired one into U+FFFD.
    {"i_object_key_lone_2nd_surrogate.json", true},
    {"i_string_1st_surrogate_but_2nd_missing.json", true},
    {"i_string_1st_valid_surrogate_2nd_invalid.json", true},
    {"i_string_incomplete_surrogate_and_escape_valid.json", true},
    {"i_string_incomplete_surrogate_pair.json", true},
    {"i_string_incomplete_surrogates_escape_valid.json", true},
    {"i_string_invalid_lonely_surrogate.json", true},
    {"i_string_invalid_surrogate.json", true},
    {"i_string_inverted_surrogates_U+1D11E.json", true},
    {"i_string_lone_second_surrogate.json", true},
    // Bytes that are not UTF-8 inside a string do not make the text invalid;
    // each such byte decodes to U+FFFD.
    {"i_string_UTF-8_invalid_sequence.json", true},
    {"i_string_UTF8_surrogate_U+D800.json", true},
    {"i_string_invalid_utf-8.json", true},
    {"i_string_iso_latin_1.json", true},
    {"i_string_lone_utf8_continuation_byte.json", true},
    {"i_string_not_in_unicode_range.json", true},
    {"i_string_overlong_sequence_2_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes.json", true},
    {"i_string_overlong_sequence_6_bytes_null.json", true},
    {"i_string_truncated-utf-8.json", true},
    // Only UTF-8 text without a byte-order mark is read: a BOM, or UTF-16 with
    // its NUL bytes between the characters, is not white space or a value.
    {"i_string_UTF-16LE_with_BOM.json", false},
    {"i_string_utf16BE_no_BOM.json", false},
    {"i_string_utf16LE_no_BOM.json", false},
    {"i_structure_UTF-8_BOM_empty_object.json", false},
    // Nesting is accepted up to 10000 levels.
    {"i_structure_500_nested_arrays.json", true},
};

TEST(JsonTestSuite, AcceptsEveryMustAcceptText) {
  const auto files = corpus('y');
  ASSERT_GT(files.size(), 90u) << kDir;
  for (const auto& [name, text] : files) {
    EXPECT_TRUE(json::isValidJson(text)) << name;
    // The filler never disagrees with the validator.
    std::string value = "unchanged";
    const json::StringField fields[] = {{"a", &value}, {"", &value}};
    const auto result = json::decodeStringFields(text, fields);
    EXPECT_TRUE(result || result.error().kind != json::DecodeError::Kind::Syntax) << name;
  }
}

TEST(JsonTestSuite, RejectsEveryMustRejectText) {
  const auto files = corpus('n');
  ASSERT_GT(files.size(), 180u) << kDir;
  for (const auto& [name, text] : files) {
    EXPECT_FALSE(json::isValidJson(text)) << name;
    std::string value = "unchanged";
    const json::StringField fields[] = {{"a", &value}, {"", &value}};
    const auto result = json::decodeStringFields(text, fields);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().kind, json::DecodeError::Kind::Syntax) << name;
    EXPECT_EQ(value, "unchanged") << name;
  }
}

TEST(JsonTestSuite, DecidesImplementationDefinedTextsAsListed) {
  const auto files = corpus('i');
  for (const auto& [name, text] : files) {
    const auto listed = kImplementationDefined.find(name);
    if (listed == kImplementationDefined.end()) {
      ADD_FAILURE() << name << " is not in the table";
      continue;
    }
    EXPECT_EQ(json::isValidJson(text), listed->second) << name;
  }
  for (const auto& [name, accepted] : kImplementationDefined)
    EXPECT_TRUE(files.contains(name)) << name << " is missing from " << kDir;
}

}  // namespace
