#include "logging/base/caller_context.h"

#include <unistd.h>

#include <climits>
#include <unordered_map>

namespace logging {

namespace {

constexpr auto npos = std::string_view::npos;

bool isIdentChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '$' || u >= 0x80;
}

// When s[i..] begins with the keyword "operator", the index just past the
// operator's name: its symbol, "()" or "[]", or the words of a conversion type
// or of new/delete, up to the parameter list. Otherwise npos.
std::size_t skipOperator(std::string_view s, std::size_t i) {
  constexpr std::string_view kw = "operator";
  if (s.substr(i, kw.size()) != kw) return npos;
  if (i > 0 && isIdentChar(s[i - 1])) return npos;
  std::size_t j = i + kw.size();
  if (j < s.size() && isIdentChar(s[j])) return npos;  // "operators", "operator_x"
  if (s.substr(j, 2) == "()" || s.substr(j, 2) == "[]") return j + 2;
  if (j < s.size() && s[j] != ' ') {  // a symbol: "==", "<<=", "<=>", "->*"
    while (j < s.size() && s[j] != '(') ++j;
    return j;
  }
  int depth = 0;  // a conversion type's template arguments may hold "("
  for (; j < s.size(); ++j) {
    const char c = s[j];
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (c == '(' && depth == 0) {
      break;
    }
  }
  return j;
}

// Index just past the group that opens at s[i] ("(" or "<"), nested groups
// included; s.size() when it never closes.
std::size_t skipGroup(std::string_view s, std::size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '(' || c == '<') {
      ++depth;
    } else if (c == ')' || c == '>') {
      if (--depth == 0) return i + 1;
    }
  }
  return s.size();
}

}  // namespace

std::string qualifiedFunctionName(std::string_view s) {
  // GCC appends the template arguments as " [with T = int]".
  if (const std::size_t with = s.find(" [with "); with != npos) s = s.substr(0, with);

  // The name begins after the last blank at depth 0 that precedes the first
  // parameter list; "(*" or "(&" there opens the declarator of a function that
  // returns a function pointer or reference, "void (* ns::get())(int)".
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (const std::size_t end = skipOperator(s, i); end != npos) {
      i = end - 1;
      continue;
    }
    const char c = s[i];
    if (c == '<' || c == '[' || (c == '(' && depth > 0)) {
      ++depth;
    } else if ((c == '>' || c == ']' || c == ')') && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    } else if (c == '(' && depth == 0) {
      if (i + 1 < s.size() && (s[i + 1] == '*' || s[i + 1] == '&')) {
        start = i + 2;
        while (start < s.size() && s[start] == ' ') ++start;
        i = start - 1;
        continue;
      }
      break;
    }
  }

  // Components are separated by "::" at depth 0; each drops its template
  // arguments, and a parameter list ends the name unless "::" follows it (a
  // lambda or local class inside a function).
  std::string out;
  std::string part;
  std::size_t p = start;
  auto finishPart = [&] {
    if (part.empty()) return;
    if (!out.empty()) out += '.';
    out += part;
    part.clear();
  };
  while (p < s.size()) {
    if (const std::size_t end = skipOperator(s, p); end != npos) {
      part.append(s.substr(p, end - p));
      p = end;
      continue;
    }
    const char c = s[p];
    if (c == '<') {
      if (part.empty() && s.substr(p, 7) == "<lambda") part = "lambda";
      p = skipGroup(s, p);
    } else if (c == '(') {
      p = skipGroup(s, p);
      if (s.substr(p, 2) != "::") break;
    } else if (c == ':' && s.substr(p, 2) == "::") {
      finishPart();
      p += 2;
    } else if (isIdentChar(c) || c == '~' || c == '{' || c == '}') {
      part += c;
      ++p;
    } else {
      ++p;
    }
  }
  finishPart();
  return out;
}

const std::string& startDirectory() {
  static const std::string* dir = [] {
    char buf[PATH_MAX];
    auto* d = new std::string;
    if (::getcwd(buf, sizeof buf) != nullptr) {
      *d = buf;
      if (d->empty() || d->back() != '/') *d += '/';
    }
    return d;
  }();
  return *dir;
}

bool CallerContext::known() const {
  const char* f = location.file_name();
  return f != nullptr && *f != '\0';
}

std::int64_t CallerContext::nanoseconds() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

std::string_view CallerContext::fullPath() const {
  return known() ? std::string_view(location.file_name()) : kUnknownCallSite;
}

std::string_view CallerContext::shortPath() const {
  std::string_view path = fullPath();
  const std::string& dir = startDirectory();
  if (known() && !dir.empty() && path.starts_with(dir)) path.remove_prefix(dir.size());
  return path;
}

std::string_view lastPathComponent(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view CallerContext::fileName() const {
  return known() ? lastPathComponent(fullPath()) : fullPath();
}

const std::string& CallerContext::function() const {
  static const std::string unknown(kUnknownCallSite);
  if (!known()) return unknown;
  // The compiler's signature texts are static and one per function, so their
  // address identifies the function; a map per thread needs no lock.
  thread_local std::unordered_map<const char*, std::string> names;
  const char* signature = location.function_name();
  auto it = names.find(signature);
  if (it == names.end()) it = names.emplace(signature, qualifiedFunctionName(signature)).first;
  return it->second;
}

long CallerContext::line() const { return known() ? static_cast<long>(location.line()) : -1; }

}  // namespace logging
