// Unicode simple case folding (the one-to-one foldings of the Unicode
// database, statuses C and S): simpleFold(c) is the code point that c folds to,
// or c itself. Two texts are equal without regard to case when their code
// points fold alike one by one: "K" (U+212A KELVIN SIGN), "K" and "k" all
// fold to "k"; U+017F LATIN SMALL LETTER LONG S folds to "s".
#pragma once

namespace json {

char32_t simpleFold(char32_t c);

}  // namespace json
