// base64Decode: the bytes of a Base64 text (the reader tool's images), or
// an empty string when the text is not Base64.
#pragma once

#include <string>

namespace readertest {

std::string base64Decode(const std::string& text);

}  // namespace readertest
