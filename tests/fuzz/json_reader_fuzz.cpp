// The JSON reader on arbitrary bytes, filling the card record as the
// endpoints do with the reader tool's output. Properties:
// - validation agrees with decoding: a syntax failure exactly when the text
//   is not valid JSON;
// - every value filled into the record is valid UTF-8;
// - writing the filled values and reading them back gives the same values,
//   compact and indented alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "service/webapi/records.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool valid = json::isValidJson(text);

  service::CardMsg card;
  const auto filled = service::fillFromOutput(card, text);
  const bool syntaxError = !filled && filled.error().kind == json::DecodeError::Kind::Syntax;
  check(valid != syntaxError);
  if (!valid) {
    // Nothing is set from a text that is not JSON.
    for (const json::Member& m : card.members()) check(m.value.empty());
    return 0;
  }

  const auto members = card.members();
  for (const json::Member& m : members) check(fuzzsupport::isUtf8(m.value));

  for (bool indent : {false, true}) {
    std::string written;
    json::appendStringObject(written, members, indent);
    check(json::isValidJson(written));
    service::CardMsg back;
    check(service::fillFromOutput(back, written).has_value());
    const auto again = back.members();
    for (std::size_t i = 0; i < members.size(); ++i) check(again[i].value == members[i].value);
  }
  return 0;
}
