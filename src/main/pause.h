// Pause: prints "请输入回车继续..." (no line end) straight to standard output
// and reads standard input line by line until an empty line (a CR before the
// LF is not part of the line), the end of input, a read failure, or a line
// longer than 65,535 bytes before its line feed.
#pragma once

#include <cstddef>

namespace app {

inline constexpr const char* kPausePrompt = "请输入回车继续...";
inline constexpr std::size_t kMaxPauseLine = 64 * 1024;

void Pause();

// The reading half of Pause, on any descriptor (for tests).
void waitForEmptyLine(int fd);

}  // namespace app
