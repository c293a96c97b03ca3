// The query parser against a small reference of the query rules: split at
// "&" and ";", skip empty pieces, name before the first "=", "+" as a blank,
// "%" with two hex digits as a byte, a piece with any other "%" dropped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webserver/query_params.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::optional<std::string> referenceDecode(std::string_view s) {
  static const std::string hex = "0123456789abcdefABCDEF";
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    return (c | 0x20) - 'a' + 10;
  };
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      if (hex.find(s[i + 1]) == std::string::npos || hex.find(s[i + 2]) == std::string::npos) return std::nullopt;
      out += static_cast<char>(digit(s[i + 1]) * 16 + digit(s[i + 2]));
      i += 3;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
      ++i;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> reference(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string piece;
  auto finish = [&] {
    if (piece.empty()) return;
    const std::size_t eq = piece.find('=');
    const std::string_view p = piece;
    auto name = referenceDecode(p.substr(0, eq));
    auto value = eq == std::string::npos ? std::optional<std::string>("") : referenceDecode(p.substr(eq + 1));
    if (name && value) out.emplace_back(*name, *value);
    piece.clear();
  };
  for (char c : q) {
    if (c == '&' || c == ';') {
      finish();
    } else {
      piece += c;
    }
  }
  finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view q(reinterpret_cast<const char*>(data), size);
  const auto want = reference(q);

  // Parsed twice on one object, as a connection reuses it, once after a release.
  static webserver::QueryParams params;
  for (int round = 0; round < 2; ++round) {
    params.parse(q);
    check(params.size() == want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      check(params.name(i) == want[i].first);
      check(params.value(i) == want[i].second);
    }
    for (const auto& [name, value] : want) {
      const std::string* first = params.first(name);
      check(first != nullptr);
      for (const auto& [n, v] : want) {
        if (n == name) {
          check(*first == v);
          break;
        }
      }
    }
    if (round == 0 && size % 2) params.releaseLarge();
  }
  return 0;
}
