// JSON writer and reader on card-sized data: quoting a 300 KB Base64 photo
// against a plain memcpy of the same bytes (and the same at 32 MB, where both
// run from main memory rather than cache), and decoding and writing a card
// reply record that carries such a photo.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace {

// The photo size: 300 * 1024 = 307200 characters of Base64 text.
constexpr std::size_t kPhotoBytes = 300 * 1024;

// Seeds the generator with 1, so every run gets the same text; each character comes from the
// 64-letter alphabet, and the last is set to '='. The text therefore holds no quote, backslash or
// control character.
std::string base64Text(std::size_t size) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(1);
  std::string s(size, 'A');
  for (char& c : s) c = kAlphabet[rng() % 64];
  s.end()[-1] = '=';
  return s;
}

const std::string& photo() {
  static const std::string p = base64Text(kPhotoBytes);
  return p;
}

// The 300 KB size returns the shared photo; any other size is built once, on its first call. Here
// that size is only 32 << 20.
const std::string& base64(std::size_t size) {
  if (size == kPhotoBytes) return photo();
  static const std::string big = base64Text(size);
  return big;
}

void BM_MemcpyPhoto(benchmark::State& state) {
  const std::string& src = base64(static_cast<std::size_t>(state.range(0)));
  // Two bytes longer than the source, with the copy placed at offset 1, so the bytes land where
  // the text between two quote characters would.
  std::string dst(src.size() + 2, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data() + 1, src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Counts source bytes in both rows, so the memcpy and quoting throughputs compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_MemcpyPhoto)->Arg(kPhotoBytes)->Arg(32 << 20);

void BM_AppendQuotedPhoto(benchmark::State& state) {
  const std::string& src = base64(static_cast<std::size_t>(state.range(0)));
  std::string out;
  // Room for the text plus its two quotes, reserved before the timed loop.
  out.reserve(src.size() + 2);
  for (auto _ : state) {
    out.clear();
    json::appendQuoted(out, src);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_AppendQuotedPhoto)->Arg(kPhotoBytes)->Arg(32 << 20);

// A card reply as the reader tool prints it: 31 members, Chinese texts, the photo.
struct Card {
  // 31 keys; index 28 is "photobase64", which the constructor fills with the photo.
  std::vector<std::string> keys = {
      "code", "retcode", "retmsg", "errmsg", "name", "sex", "nation", "born", "address",
      "cardno", "userlifeb", "userlifee", "police", "CardType", "EngName", "CertVol",
      "PassID", "IssuesTimes", "FpDescribe", "FpData", "FpFingerName1", "FpQuality1",
      "FpRegResult1", "FpFeature1", "FpFingerName2", "FpQuality2", "FpRegResult2",
      "FpFeature2", "photobase64", "frontImg", "backImg"};
  std::vector<std::string> values;

  // The first 13 values come from the sample, index 28 holds the photo, and the rest stay empty.
  Card() {
    values.assign(keys.size(), "");
    const char* sample[] = {"0", "0x90", "读卡成功", "", "张三", "男", "汉", "19900101",
                            "某省某市某区某街道1号", "110101199001011234", "20200101",
                            "20400101", "某市公安局某分局"};
    for (std::size_t i = 0; i < std::size(sample); ++i) values[i] = sample[i];
    values[28] = photo();
  }

  std::string text() const {
    std::vector<json::Member> members;
    for (std::size_t i = 0; i < keys.size(); ++i) members.push_back({keys[i], values[i]});
    std::string out;
    json::appendStringObject(out, members, true);
    return out;
  }
};

void BM_DecodeCard(benchmark::State& state) {
  const Card card;
  const std::string text = card.text();
  // The fields hold pointers into this vector, so it must not be resized after they are taken.
  std::vector<std::string> values(card.keys.size());
  std::vector<json::StringField> fields;
  for (std::size_t i = 0; i < card.keys.size(); ++i) fields.push_back({card.keys[i], &values[i]});
  for (auto _ : state) {
    auto result = json::decodeStringFields(text, fields);
    benchmark::DoNotOptimize(result);
    // Keeps the decoded photo's bytes observable, so the store into values[28] is not dropped.
    benchmark::DoNotOptimize(values[28].data());
  }
  // Checks only the last iteration's decode against the values the card was written from.
  if (values != card.values) state.SkipWithError("decoded card differs from the written one");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeCard);

void BM_WriteCard(benchmark::State& state) {
  const Card card;
  std::vector<json::Member> members;
  for (std::size_t i = 0; i < card.keys.size(); ++i) members.push_back({card.keys[i], card.values[i]});
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::appendStringObject(out, members, false);
    benchmark::DoNotOptimize(out.data());
  }
  // The size of the last written object times the iterations.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteCard);

}  // namespace

BENCHMARK_MAIN();
