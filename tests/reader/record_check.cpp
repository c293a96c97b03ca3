#include "record_check.h"

#include <optional>
#include <vector>

#include "json/json_reader.h"

namespace readertest {
namespace {

// The raw member keys of a flat object whose values are all strings, or
// nullopt when a value is of another type. The text is already known to be
// valid JSON, so only the shape is followed here.
std::optional<std::vector<std::string>> flatStringMembers(std::string_view t) {
  size_t i = 0;
  auto ws = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  };
  auto skipString = [&]() -> std::optional<std::string> {
    if (i >= t.size() || t[i] != '"') return std::nullopt;
    size_t start = ++i;
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    if (i >= t.size()) return std::nullopt;
    return std::string(t.substr(start, i++ - start));
  };
  std::vector<std::string> keys;
  ws();
  if (i >= t.size() || t[i++] != '{') return std::nullopt;
  ws();
  if (i < t.size() && t[i] == '}') return keys;
  for (;;) {
    ws();
    auto key = skipString();
    if (!key) return std::nullopt;
    keys.push_back(*key);
    ws();
    ++i;  // ':'
    ws();
    if (!skipString()) return std::nullopt;
    ws();
    if (i >= t.size()) return std::nullopt;
    if (t[i++] == '}') return keys;
  }
}

}  // namespace

::testing::AssertionResult parseRecord(std::string_view text,
                                       std::span<const std::string_view> keys, Record* values) {
  std::string head(text.substr(0, 200));
  if (!json::isValidJson(text))
    return ::testing::AssertionFailure() << "not one valid JSON text: " << head;
  auto members = flatStringMembers(text);
  if (!members)
    return ::testing::AssertionFailure() << "not an object of string members: " << head;
  std::vector<std::string> expected(keys.begin(), keys.end());
  if (*members != expected)
    return ::testing::AssertionFailure()
           << "members " << ::testing::PrintToString(*members) << " instead of "
           << ::testing::PrintToString(expected);
  std::vector<std::string> decoded(keys.size());
  std::vector<json::StringField> fields;
  for (size_t k = 0; k < keys.size(); ++k) fields.push_back({keys[k], &decoded[k]});
  auto r = json::decodeStringFields(text, fields);
  if (!r) return ::testing::AssertionFailure() << "decoding failed: " << r.error().message;
  values->clear();
  for (size_t k = 0; k < keys.size(); ++k) values->emplace(std::string(keys[k]), decoded[k]);
  return ::testing::AssertionSuccess();
}

}  // namespace readertest
