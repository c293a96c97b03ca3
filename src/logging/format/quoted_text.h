// Quoting of message texts for the JSON console line: the text in double quotes
// with a backslash before '"' and '\', the escapes \a \b \f \n \r \t \v, \xNN for
// other bytes below 0x20 and for bytes that are not valid UTF-8, \uNNNN or
// \UNNNNNNNN for other characters that are not printable (DEL is \u007f), and every printable
// character (Unicode letters, marks, numbers, punctuation, symbols and the ASCII
// space) unchanged. Hexadecimal digits are lower case.
#pragma once

#include <string>
#include <string_view>

namespace logging {

bool isPrintable(char32_t c);
void appendQuoted(std::string& out, std::string_view text);
// The same escapes without the surrounding quotes, for text from outside
// (a client's origin or path) set into a log message: every printable
// character stays as it is, so only invalid bytes, controls and format
// characters such as U+202E change. '"' is escaped only with quoteMarks.
void appendEscaped(std::string& out, std::string_view text, bool quoteMarks = false);

}  // namespace logging
