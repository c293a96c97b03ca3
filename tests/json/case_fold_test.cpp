#include "json/case_fold.h"

#include <gtest/gtest.h>

namespace {

TEST(CaseFold, FoldsAcrossScripts) {
  struct Case {
    char32_t from, to;
  } const cases[] = {
      {U'A', U'a'}, {U'z', U'z'}, {U'@', U'@'}, {U'[', U'['},   // ASCII
      {U'À', U'à'}, {U'Þ', U'þ'}, {U'×', U'×'}, {U'µ', U'μ'},   // Latin-1, micro sign
      {U'Ā', U'ā'}, {U'ā', U'ā'}, {U'Ž', U'ž'}, {U'ž', U'ž'}, {U'ſ', U's'},  // Latin Extended-A
      {U'Ǆ', U'ǆ'}, {U'ǅ', U'ǆ'}, {U'Ɓ', U'ɓ'}, {U'Ȳ', U'ȳ'}, {U'ȳ', U'ȳ'},  // Latin Extended-B
      {U'Σ', U'σ'}, {U'ς', U'σ'}, {U'Ω', U'ω'}, {U'ϐ', U'β'},   // Greek
      {U'Ж', U'ж'}, {U'Ё', U'ё'}, {U'Ѡ', U'ѡ'}, {U'ѡ', U'ѡ'},   // Cyrillic
      {U'Ա', U'ա'}, {U'Ֆ', U'ֆ'},                               // Armenian
      {U'Ａ', U'ａ'}, {U'Ｚ', U'ｚ'}, {U'ａ', U'ａ'},             // full-width Latin
      {U'K', U'k'}, {U'Å', U'å'}, {U'ẞ', U'ß'},                 // Kelvin, Angstrom, capital sharp s
      {U'\U00010400', U'\U00010428'},                           // Deseret
      // No one-to-one folding: dotted capital I, dotless small i, CJK.
      {U'İ', U'İ'}, {U'ı', U'ı'}, {U'中', U'中'},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::simpleFold(c.from), c.to) << std::hex << static_cast<unsigned>(c.from);
}

}  // namespace
