// The bulk scans (SSE2 where built, and the portable SWAR path everywhere)
// must stop exactly where the byte-at-a-time scan stops, and the copying
// scans must copy what they passed and write nothing past their room.
#include "json/byte_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using json::scan::skipBytewise;
using json::scan::skipSwar;

template <class Class>
void expectScansAgree(std::string_view buf, std::size_t from, const char* what) {
  const char* b = buf.data() + from;
  const char* e = buf.data() + buf.size();
  const char* want = skipBytewise<Class>(b, e);
  ASSERT_EQ(skipSwar<Class>(b, e), want) << what << " swar from " << from;
#if defined(__SSE2__)
  ASSERT_EQ(json::scan::skipSse2<Class>(b, e), want) << what << " sse2 from " << from;
#endif
  const std::size_t room = static_cast<std::size_t>(e - b);
  const std::size_t copied = static_cast<std::size_t>(want - b);
  auto checkCopy = [&](auto scan, const char* variant) {
    std::string out(room + 16, '\xAA');  // 16 guard bytes after the room
    ASSERT_EQ(scan(b, e, out.data()), want) << what << ' ' << variant << " copy from " << from;
    ASSERT_EQ(out.substr(0, copied), std::string_view(b, copied)) << what << ' ' << variant;
    ASSERT_EQ(out.substr(room), std::string(16, '\xAA')) << what << ' ' << variant;
  };
  checkCopy(skipBytewise<Class, true>, "bytewise");
  checkCopy(skipSwar<Class, true>, "swar");
#if defined(__SSE2__)
  checkCopy(json::scan::skipSse2<Class, true>, "sse2");
#endif
}

template <class Class>
void expectBulkMatchesBytewise(const char* what) {
  std::mt19937 rng(12345);
  // A stop byte of each kind placed at every position of a buffer that is
  // otherwise plain, scanned from each of 16 starts to every end at or after it.
  std::string stops;
  for (int c = 0; c < 256; ++c)
    if (Class::byte(static_cast<unsigned char>(c))) stops.push_back(static_cast<char>(c));
  ASSERT_FALSE(stops.empty());
  const std::string plain =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=ABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
  for (std::size_t pos = 0; pos < plain.size(); ++pos) {
    std::string buf = plain;
    buf[pos] = stops[rng() % stops.size()];
    for (std::size_t len = pos; len <= buf.size(); ++len)  // len == pos: the stop lies just past the end
      for (std::size_t from = 0; from < 16 && from <= len; ++from)
        expectScansAgree<Class>(std::string_view(buf).substr(0, len), from, what);
  }
  // Random bytes, with stop bytes made rare so that long runs occur.
  for (int round = 0; round < 400; ++round) {
    std::string buf(rng() % 150, 'x');
    for (char& c : buf) {
      c = static_cast<char>(rng() % 256);
      if (Class::byte(static_cast<unsigned char>(c)) && rng() % 16 != 0) c = 'q';
    }
    for (std::size_t from = 0; from <= buf.size(); ++from) expectScansAgree<Class>(buf, from, what);
  }
}

TEST(ByteScan, BulkScansStopWhereTheByteLoopStops) {
  expectBulkMatchesBytewise<json::scan::StringSpecial>("StringSpecial");
  expectBulkMatchesBytewise<json::scan::DecodeSpecial>("DecodeSpecial");
  expectBulkMatchesBytewise<json::scan::WriteSpecial>("WriteSpecial");
}

}  // namespace
