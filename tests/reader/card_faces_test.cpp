// The card faces that the reader tool composes (reader/compose.c), checked
// as pictures: one table of cards, each face checked for its BMP form, ink
// in every box of the design and nowhere else, the copy marking, and a
// perceptual hash close to a reviewed golden image (tests/reader/faces/).
//
// After a deliberate change of the design, regenerate the golden images
// and look at every one before committing them:
//   CORVELLE_REGENERATE_FACES=1 ./build/tests/reader/reader_card_faces_test
// (they are written to tests/reader/faces/ as half-size grey PGM files).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "base64.h"
#include "compose.h"
#include "settings.h"

namespace {

namespace fs = std::filesystem;

// The fonts of the default settings without the optional fallbacks, so
// that what is drawn and what is missing does not depend on extra fonts.
constexpr const char* kPrimary = SETTINGS_DEFAULT_CARD_FONT;
constexpr const char* kFallback = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;  // top-down
  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; }
  int lum(int x, int y) const {
    const uint8_t* p = at(x, y);
    return (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
  }
  bool ink(int x, int y) const { return lum(x, y) < 140; }
  bool red(int x, int y) const {
    const uint8_t* p = at(x, y);
    return p[0] > p[1] + 30 && p[0] > p[2] + 30;
  }
};

uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

std::string unbase64(const char* text) {
  size_t n = 0;
  unsigned char* bytes = base64_decode(text, std::strlen(text), &n);
  if (!bytes) return {};
  std::string out(reinterpret_cast<char*>(bytes), n);
  std::free(bytes);
  return out;
}

// A picture's BMP file as the reply carries it: the Base64 text streamed
// piece by piece, joined and decoded.
int appendText(void* ctx, const char* text, size_t n) {
  static_cast<std::string*>(ctx)->append(text, n);
  return 0;
}

std::string faceBmp(const rgb_image& img) {
  std::string text;
  EXPECT_EQ(bmp_base64_stream(&img, FACE_PIXELS_PER_METRE, appendText, &text), 0);
  return unbase64(text.c_str());
}

// Checks the BMP file form of a face and returns its pixels.
Picture checkBmp(const std::string& bmp) {
  Picture p;
  const uint32_t row = (FACE_WIDTH * 3 + 3) / 4 * 4;
  EXPECT_EQ(bmp.size(), 54u + row * FACE_HEIGHT);
  if (bmp.size() != 54u + row * FACE_HEIGHT) return p;
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(le32(bmp, 2), bmp.size());
  EXPECT_EQ(le32(bmp, 10), 54u);
  EXPECT_EQ(le32(bmp, 14), 40u);
  EXPECT_EQ(le32(bmp, 18), static_cast<uint32_t>(FACE_WIDTH));
  EXPECT_EQ(le32(bmp, 22), static_cast<uint32_t>(FACE_HEIGHT));  // bottom-up
  EXPECT_EQ(le32(bmp, 26) & 0xFFFF, 1u);                          // planes
  EXPECT_EQ(le32(bmp, 28) & 0xFFFF, 24u);                         // bits per pixel
  EXPECT_EQ(le32(bmp, 30), 0u);                                   // uncompressed
  EXPECT_EQ(le32(bmp, 38), 5000u);                                // 127 dpi
  EXPECT_EQ(le32(bmp, 42), 5000u);
  p.w = FACE_WIDTH;
  p.h = FACE_HEIGHT;
  p.rgb.resize(static_cast<size_t>(p.w) * p.h * 3);
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const char* s = bmp.data() + 54 + static_cast<size_t>(p.h - 1 - y) * row + x * 3;
      uint8_t* d = &p.rgb[(static_cast<size_t>(y) * p.w + x) * 3];
      d[0] = static_cast<uint8_t>(s[2]);
      d[1] = static_cast<uint8_t>(s[1]);
      d[2] = static_cast<uint8_t>(s[0]);
    }
  return p;
}

// ---- the perceptual hash: half-size grey, then 64x40 cells, each bit
// telling whether a cell is brighter than its right-hand neighbour. ----

struct Grey {
  int w = 0, h = 0;
  std::vector<uint8_t> v;
};

Grey halfGrey(const Picture& p) {
  Grey g{p.w / 2, p.h / 2, {}};
  g.v.resize(static_cast<size_t>(g.w) * g.h);
  for (int y = 0; y < g.h; ++y)
    for (int x = 0; x < g.w; ++x)
      g.v[static_cast<size_t>(y) * g.w + x] = static_cast<uint8_t>(
          (p.lum(2 * x, 2 * y) + p.lum(2 * x + 1, 2 * y) + p.lum(2 * x, 2 * y + 1) +
           p.lum(2 * x + 1, 2 * y + 1) + 2) / 4);
  return g;
}

constexpr int kHashW = 64, kHashH = 40;
// Bits that may differ from the golden image: room for another FreeType or
// font release drawing a few pixels differently, not for a missing field.
constexpr int kTolerance = 12;

std::vector<bool> dhash(const Grey& g) {
  std::array<std::array<double, kHashW + 1>, kHashH> cell{};
  for (int cy = 0; cy < kHashH; ++cy)
    for (int cx = 0; cx <= kHashW; ++cx) {
      int x0 = cx * g.w / (kHashW + 1), x1 = (cx + 1) * g.w / (kHashW + 1);
      int y0 = cy * g.h / kHashH, y1 = (cy + 1) * g.h / kHashH;
      double sum = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) sum += g.v[static_cast<size_t>(y) * g.w + x];
      cell[cy][cx] = sum / ((x1 - x0) * (y1 - y0));
    }
  std::vector<bool> bits;
  for (int cy = 0; cy < kHashH; ++cy)
    for (int cx = 0; cx < kHashW; ++cx) bits.push_back(cell[cy][cx] > cell[cy][cx + 1] + 0.5);
  return bits;
}

fs::path goldenPath(const std::string& name) {
  return fs::path(CORVELLE_FACES_GOLDEN_DIR) / (name + ".pgm");
}

void writePgm(const fs::path& path, const Grey& g) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << g.w << " " << g.h << "\n255\n";
  out.write(reinterpret_cast<const char*>(g.v.data()), static_cast<std::streamsize>(g.v.size()));
}

bool readPgm(const fs::path& path, Grey* g) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max = 0;
  if (!(in >> magic >> g->w >> g->h >> max) || magic != "P5" || max != 255) return false;
  in.get();
  g->v.resize(static_cast<size_t>(g->w) * g->h);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(g->v.data()),
                                   static_cast<std::streamsize>(g->v.size())));
}

// ---- the cards ----

// A photo as a decoder plug-in might return it: a 32-bit top-down BMP of
// one colour with a darker band, 60x74 pixels.
std::string photoBmp() {
  const int w = 60, h = 74;
  std::string f(54 + static_cast<size_t>(w) * h * 4, '\0');
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
  };
  f[0] = 'B';
  f[1] = 'M';
  put32(2, static_cast<uint32_t>(f.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, static_cast<uint32_t>(-h));
  f[26] = 1;
  f[28] = 32;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      size_t at = 54 + (static_cast<size_t>(y) * w + x) * 4;
      bool band = y >= 30 && y < 44;
      f[at] = static_cast<char>(band ? 60 : 150);      // B
      f[at + 1] = static_cast<char>(band ? 60 : 140);  // G
      f[at + 2] = static_cast<char>(band ? 20 : 30);   // R
    }
  return f;
}

struct Card {
  const char* golden;  // file name of the golden images (NAME-front, NAME-back)
  std::map<int, std::string> values;
  bool photo;
  const char* note;  // expected in errmsg ("" for none)
};

const std::vector<Card>& cards() {
  static const std::vector<Card> table = {
      {"resident",
       {{F_NAME, "林样例"}, {F_SEX, "女"}, {F_NATION, "汉"}, {F_BORN, "19900307"},
        {F_ADDRESS, "示例省样板市演示区虚构路88号"}, {F_CARDNO, "990101199003070023"},
        {F_POLICE, "样板市公安局演示分局"}, {F_USERLIFEB, "20200315"}, {F_USERLIFEE, "20400315"}},
       true, ""},
      // The longest address the card holds (35 characters) wraps onto the
      // card's lines; the name's 䶮 is not in the primary font but in the
      // fallback; no photo gives the silhouette.
      {"resident-long",
       {{F_NAME, "欧阳䶮"}, {F_SEX, "男"}, {F_NATION, "维吾尔"}, {F_BORN, "20011231"},
        {F_ADDRESS, "示例自治区样板地区演示县虚构乡模拟村第十二组三百四十五号附六号"},
        {F_CARDNO, "99010120011231001X"}, {F_POLICE, "样板地区演示县公安局"},
        {F_USERLIFEB, "20190101"}, {F_USERLIFEE, "长期"}},
       false, ""},
      // A character that no font has: a box, and errmsg names it.
      {"resident-missing",
       {{F_NAME, "王\U0002A6D6"}, {F_SEX, "女"}, {F_NATION, "汉"}, {F_BORN, "19850101"},
        {F_ADDRESS, "示例省样板市演示区虚构路1号"}, {F_CARDNO, "990101198501010021"},
        {F_POLICE, "样板市公安局"}, {F_USERLIFEB, "20100101"}, {F_USERLIFEE, "20300101"}},
       true, "U+2A6D6"},
      {"foreign",
       {{F_CARDTYPE, "I"}, {F_NAME, "张样本"}, {F_ENGNAME, "ZHANG, EXAMPLE TESTER MAXIMILIAN"},
        {F_SEX, "男"}, {F_NATION, "CAN"}, {F_BORN, "19800102"}, {F_CARDNO, "CAN990180010201"},
        {F_POLICE, "1500"}, {F_USERLIFEB, "20200101"}, {F_USERLIFEE, "20300101"},
        {F_CERTVOL, "01"}},
       true, ""},
      {"hkmt",
       {{F_CARDTYPE, "J"}, {F_NAME, "李演示"}, {F_SEX, "女"}, {F_BORN, "19921212"},
        {F_ADDRESS, "示例省样板市演示区虚构大道100号"}, {F_CARDNO, "810000199212120024"},
        {F_POLICE, "样板市公安局"}, {F_USERLIFEB, "20210101"}, {F_USERLIFEE, "20260101"},
        {F_PASSID, "H99887766"}, {F_ISSUESTIMES, "02"}},
       false, ""},
  };
  return table;
}

// A record of a successful read holding the card's values.
struct Read {
  std::map<int, std::string> store;
  record r{};
  explicit Read(const Card& c, const char* errmsg = "") {
    store = c.values;
    if (c.photo) {
      std::string bmp = photoBmp();
      char* b64 = base64_encode(reinterpret_cast<const unsigned char*>(bmp.data()), bmp.size());
      store[F_PHOTOBASE64] = b64;
      std::free(b64);
    }
    store[F_CODE] = "0";
    store[F_RETCODE] = "0x90";
    store[F_RETMSG] = "读卡成功";
    if (*errmsg) store[F_ERRMSG] = errmsg;
    for (auto& [field, value] : store) r.values[field] = value.c_str();
  }
};

std::string shownValue(const Card& c, int field) {
  auto get = [&](int f) {
    auto it = c.values.find(f);
    return it == c.values.end() ? std::string() : it->second;
  };
  if (field == F_USERLIFEB) return get(F_USERLIFEB) + get(F_USERLIFEE);
  return get(field);
}

int inkIn(const Picture& p, const face_box& b) {
  int n = 0;
  for (int y = b.y; y < b.y + b.h; ++y)
    for (int x = b.x; x < b.x + b.w; ++x) n += p.ink(x, y);
  return n;
}

// Bands of rows with ink in the box: the text lines.
int inkLines(const Picture& p, const face_box& b) {
  int lines = 0;
  bool in = false;
  for (int y = b.y; y < b.y + b.h; ++y) {
    bool any = false;
    for (int x = b.x; x < b.x + b.w && !any; ++x) any = p.ink(x, y);
    if (any && !in) ++lines;
    in = any;
  }
  return lines;
}

void checkFace(const Card& c, const Picture& p, int back) {
  std::vector<face_box> boxes(32);
  const char* type = c.values.contains(F_CARDTYPE) ? c.values.at(F_CARDTYPE).c_str() : "";
  boxes.resize(compose_layout(type, back, boxes.data(), boxes.size()));
  ASSERT_GE(boxes.size(), 4u);

  const face_box* photo = nullptr;
  for (const face_box& b : boxes) {
    SCOPED_TRACE("box at " + std::to_string(b.x) + "," + std::to_string(b.y));
    switch (b.kind) {
      case BOX_TITLE:
      case BOX_LABEL:
        EXPECT_GE(inkIn(p, b), 10);
        break;
      case BOX_VALUE:
        if (shownValue(c, b.field).empty())
          EXPECT_EQ(inkIn(p, b), 0);
        else
          EXPECT_GE(inkIn(p, b), 10) << "field " << b.field;
        if (b.field == F_ADDRESS && c.values.at(F_ADDRESS).size() > 3 * 24) {
          EXPECT_EQ(inkLines(p, b), 3) << "a long address wraps onto three lines";
        }
        break;
      case BOX_PHOTO: {
        photo = &b;
        // The given photo's colour, or the silhouette's grey, fills the box's middle.
        const uint8_t* mid = p.at(b.x + b.w / 2, b.y + b.h / 4);
        if (c.photo)
          EXPECT_TRUE(mid[0] < 60 && mid[1] > 120 && mid[2] > 130)
              << int(mid[0]) << " " << int(mid[1]) << " " << int(mid[2]);
        else
          EXPECT_TRUE(mid[0] == 96 && mid[1] == 106 && mid[2] == 122)  // the silhouette's head
              << int(mid[0]) << " " << int(mid[1]) << " " << int(mid[2]);
        break;
      }
    }
  }
  EXPECT_EQ(photo != nullptr, !back);

  // No ink outside the design; the copy marking across the face.
  int stray = 0, firstX = -1, firstY = -1;
  std::array<int, 3> marked{};
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      bool inBox = false, inPhoto = false;
      for (const face_box& b : boxes) {
        bool in = x >= b.x - 1 && x < b.x + b.w + 1 && y >= b.y - 1 && y < b.y + b.h + 1;
        inBox = inBox || in;
        inPhoto = inPhoto || (in && b.kind == BOX_PHOTO);
      }
      if (!inBox && p.ink(x, y) && stray++ == 0) firstX = x, firstY = y;
      if (!inPhoto && p.red(x, y)) ++marked[static_cast<size_t>(x * 3 / p.w)];
    }
  EXPECT_EQ(stray, 0) << "ink outside the design, first at " << firstX << "," << firstY;
  for (int third : marked) EXPECT_GE(third, 150) << "the copy marking in each third of the face";
}

class CardFaces : public ::testing::TestWithParam<size_t> {};

TEST_P(CardFaces, ComposedFacesMatchTheirDesign) {
  const Card& c = cards()[GetParam()];
  Read read(c);
  card_faces faces;
  compose_card_faces(kPrimary, kFallback, &read.r, &faces);
  ASSERT_TRUE(card_faces_drawn(&faces)) << faces.errmsg;
  EXPECT_STREQ(read.r.values[F_CODE], "0");
  std::string errmsg = read.r.values[F_ERRMSG] ? read.r.values[F_ERRMSG] : "";
  if (*c.note)
    EXPECT_NE(errmsg.find(c.note), std::string::npos) << errmsg;
  else
    EXPECT_EQ(errmsg, "");

  const bool regenerate = std::getenv("CORVELLE_REGENERATE_FACES") != nullptr;
  for (int back = 0; back < 2; ++back) {
    std::string name = std::string(c.golden) + (back ? "-back" : "-front");
    SCOPED_TRACE(name);
    Picture p = checkBmp(faceBmp(back ? faces.back : faces.front));
    ASSERT_EQ(p.w, FACE_WIDTH);
    checkFace(c, p, back);
    Grey g = halfGrey(p);
    if (regenerate) writePgm(goldenPath(name), g);
    Grey golden;
    ASSERT_TRUE(readPgm(goldenPath(name), &golden)) << goldenPath(name);
    std::vector<bool> a = dhash(g), b = dhash(golden);
    int distance = 0;
    for (size_t i = 0; i < a.size(); ++i) distance += a[i] != b[i];
    EXPECT_LE(distance, kTolerance) << "perceptual hash distance to the golden image (of " << a.size()
                            << " bits)";
  }
  card_faces_free(&faces);
}

INSTANTIATE_TEST_SUITE_P(Table, CardFaces, ::testing::Range<size_t>(0, 5),
                         [](const auto& info) {
                           std::string n = cards()[info.param].golden;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

// The hash tells cards apart: every other card's face is further from a
// golden image than the hash's tolerance.
TEST(CardFacesHash, TellsCardsApart) {
  std::vector<std::vector<bool>> hashes;
  for (const Card& c : cards()) {
    Grey g;
    ASSERT_TRUE(readPgm(goldenPath(std::string(c.golden) + "-front"), &g));
    hashes.push_back(dhash(g));
  }
  for (size_t i = 0; i < hashes.size(); ++i)
    for (size_t j = i + 1; j < hashes.size(); ++j) {
      int distance = 0;
      for (size_t k = 0; k < hashes[i].size(); ++k) distance += hashes[i][k] != hashes[j][k];
      EXPECT_GT(distance, 2 * kTolerance) << cards()[i].golden << " vs " << cards()[j].golden;
    }
}

// An earlier note in errmsg (the photo's) stays in front of the composer's.
TEST(CardFacesNotes, JoinTheEarlierErrmsg) {
  Read read(cards()[2], "卡内无照片");
  card_faces faces;
  compose_card_faces(kPrimary, kFallback, &read.r, &faces);
  std::string errmsg = read.r.values[F_ERRMSG];
  EXPECT_TRUE(errmsg.starts_with("卡内无照片; ")) << errmsg;
  EXPECT_NE(errmsg.find("U+2A6D6"), std::string::npos) << errmsg;
  card_faces_free(&faces);
}

// The photo comes from a decoder plug-in, foreign code: what is not a BMP
// the composer reads (damaged, truncated, compressed, too large, not even
// Base64) gives the silhouette; a paletted BMP is read.
TEST(CardFacesPhoto, WhatCannotBeReadGivesTheSilhouette) {
  const std::string good = photoBmp();
  auto with = [&](size_t at, uint32_t v) {
    std::string b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    return b;
  };
  // An 8-bit BMP of 4x4 pixels whose palette's only colour is the photo's.
  std::string paletted(54 + 4 * 4 + 16, '\0');
  paletted[0] = 'B', paletted[1] = 'M';
  paletted[10] = 54 + 4, paletted[14] = 40, paletted[18] = 4, paletted[22] = 4, paletted[26] = 1;
  paletted[28] = 8, paletted[46] = 1;
  paletted[54] = static_cast<char>(150), paletted[55] = static_cast<char>(140), paletted[56] = 30;
  struct {
    const char* what;
    std::string b64;  // the photobase64 member
    bool silhouette;
  } cases[] = {
      {"truncated", "", true},
      {"run-length compressed", "", true},
      {"wider than 4096 pixels", "", true},
      {"pixels beyond the file", "", true},
      {"not Base64", "not base64 at all!", true},
      {"paletted", "", false},
  };
  const std::string bmps[] = {good.substr(0, good.size() / 2), with(30, 1), with(18, 5000),
                              with(10, static_cast<uint32_t>(good.size() - 100)), "", paletted};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    std::string b64 = cases[i].b64;
    if (b64.empty()) {
      char* e = base64_encode(reinterpret_cast<const unsigned char*>(bmps[i].data()), bmps[i].size());
      b64 = e;
      std::free(e);
    }
    Read read(cards()[0]);
    read.r.values[F_PHOTOBASE64] = b64.c_str();
    card_faces faces;
    compose_card_faces(kPrimary, kFallback, &read.r, &faces);
    ASSERT_TRUE(card_faces_drawn(&faces)) << faces.errmsg;
    Picture p = checkBmp(faceBmp(faces.front));
    ASSERT_EQ(p.w, FACE_WIDTH);
    const uint8_t* mid = p.at(300 + 51, 40 + 31);  // the photo box's upper middle
    if (cases[i].silhouette)
      EXPECT_TRUE(mid[0] == 96 && mid[1] == 106 && mid[2] == 122) << int(mid[0]) << " " << int(mid[1]);
    else
      EXPECT_TRUE(mid[0] == 30 && mid[1] == 140 && mid[2] == 150) << int(mid[0]) << " " << int(mid[1]);
    card_faces_free(&faces);
  }
}

// The streamed Base64 text is the encoding of the whole BMP file, whatever
// the row padding (1 to 3 bytes, or none: pixels encoded straight from the
// picture), for rows longer than one run of pixels and for text many times
// the size of the encoder's buffer; a sink that fails ends the stream and is
// not called again.
TEST(BmpBase64Stream, IsTheWholeFilesEncoding) {
  const std::pair<int, int> sizes[] = {{1, 1}, {2, 3},    {3, 5},    {4, 2},
                                       {1501, 7}, {1500, 7}, {FACE_WIDTH, FACE_HEIGHT}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    rgb_image img;
    ASSERT_EQ(rgb_image_new(&img, w, h), 0);
    for (size_t i = 0; i < static_cast<size_t>(w) * h * 3; ++i)
      img.px[i] = static_cast<unsigned char>(i * 7 + i / 3);
    unsigned char* file = nullptr;
    size_t size = 0;
    ASSERT_EQ(bmp_encode(&img, FACE_PIXELS_PER_METRE, &file, &size), 0);
    char* whole = base64_encode(file, size);
    std::string streamed;
    EXPECT_EQ(bmp_base64_stream(&img, FACE_PIXELS_PER_METRE, appendText, &streamed), 0);
    EXPECT_EQ(streamed, whole);
    std::free(whole);
    std::free(file);

    int calls = 0;
    auto failing = [](void* ctx, const char*, size_t) {
      ++*static_cast<int*>(ctx);
      return -1;
    };
    EXPECT_EQ(bmp_base64_stream(&img, FACE_PIXELS_PER_METRE, failing, &calls), -1);
    EXPECT_EQ(calls, 1);
    rgb_image_free(&img);
  }
}

// Fonts that cannot be used: no images, the card still read, and why.
TEST(CardFacesFailure, UnusableFontLeavesTheImagesEmpty) {
  fs::path junk = fs::temp_directory_path() / ("not-a-font-" + std::to_string(::getpid()) + ".ttf");
  std::ofstream(junk) << "this is no font";
  struct {
    std::string font;
    const char* reason;
  } cases[] = {
      {"/nonexistent/card-font.ttf", "/nonexistent/card-font.ttf"},
      {junk.string(), junk.c_str()},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.font);
    Read read(cards()[0]);
    card_faces faces;
    compose_card_faces(t.font.c_str(), kFallback, &read.r, &faces);
    EXPECT_FALSE(card_faces_drawn(&faces));
    EXPECT_EQ(faces.front.px, nullptr);
    EXPECT_EQ(faces.back.px, nullptr);
    EXPECT_EQ(read.r.values[F_FRONTIMG], nullptr);
    EXPECT_EQ(read.r.values[F_BACKIMG], nullptr);
    EXPECT_STREQ(read.r.values[F_CODE], "0");
    EXPECT_STREQ(read.r.values[F_NAME], "林样例");
    std::string errmsg = read.r.values[F_ERRMSG] ? read.r.values[F_ERRMSG] : "";
    EXPECT_NE(errmsg.find("卡面图像未生成"), std::string::npos) << errmsg;
    EXPECT_NE(errmsg.find(t.reason), std::string::npos) << errmsg;
    card_faces_free(&faces);
  }
  fs::remove(junk);
}

}  // namespace
