#include "webserver/query_params.h"

namespace webserver {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "+" and %XX of in into out; false on a "%" without two hex digits.
bool decodeInto(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (in.size() - i < 3) return false;
      const int hi = hexValue(in[i + 1]);
      const int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

void QueryParams::parse(std::string_view rawQuery) {
  count_ = 0;
  while (!rawQuery.empty()) {
    const std::size_t end = rawQuery.find_first_of("&;");
    std::string_view piece = rawQuery.substr(0, end);
    rawQuery = end == std::string_view::npos ? std::string_view{} : rawQuery.substr(end + 1);
    if (piece.empty()) continue;

    std::string_view name = piece;
    std::string_view value;
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      name = piece.substr(0, eq);
      value = piece.substr(eq + 1);
    }
    if (count_ == slots_.size()) slots_.emplace_back();
    Param& slot = slots_[count_];
    if (decodeInto(name, slot.name) && decodeInto(value, slot.value)) ++count_;
  }
}

void QueryParams::releaseLarge() {
  constexpr std::size_t kKeptSlots = 16;
  constexpr std::size_t kKeptText = 256;
  count_ = 0;
  if (slots_.size() > kKeptSlots) {
    slots_.resize(kKeptSlots);
    slots_.shrink_to_fit();
  }
  for (Param& p : slots_) {
    if (p.name.capacity() > kKeptText) std::string().swap(p.name);
    if (p.value.capacity() > kKeptText) std::string().swap(p.value);
  }
}

const std::string* QueryParams::first(std::string_view name) const {
  for (std::size_t i = 0; i < count_; ++i) {
    if (slots_[i].name == name) return &slots_[i].value;
  }
  return nullptr;
}

}  // namespace webserver
