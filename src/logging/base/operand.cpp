#include "logging/base/operand.h"

#include <algorithm>

namespace logging {

namespace {

std::string_view kindName(Operand::Kind k) {
  switch (k) {
    case Operand::Kind::Text: return "string";
    case Operand::Kind::Error: return "error";
    case Operand::Kind::Nil: return "nil";
    case Operand::Kind::Number: return "int";
  }
  return "?";
}

// Length of the UTF-8 sequence that starts with byte b (1 for anything odd), so
// that a bad verb is echoed as a whole character.
std::size_t sequenceLength(unsigned char b) {
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// "%!x(string=text)" for a verb that does not suit its operand.
void appendBadVerb(std::string& out, std::string_view verb, const Operand& op) {
  out += "%!";
  out += verb;
  out += '(';
  if (op.kind() == Operand::Kind::Nil) {
    out += "<nil>";
  } else {
    out += kindName(op.kind());
    out += '=';
    out += op.text();
  }
  out += ')';
}

}  // namespace

void appendComposedMessage(std::string& out, const std::vector<Operand>& ops) {
  bool previousIsText = true;  // no blank before the first operand
  for (const Operand& op : ops) {
    const bool isText = op.kind() == Operand::Kind::Text;
    if (!isText && !previousIsText) out += ' ';
    out += op.text();
    previousIsText = isText;
  }
}

std::string composeMessage(const std::vector<Operand>& ops) {
  std::string out;
  appendComposedMessage(out, ops);
  return out;
}

void appendFormattedMessage(std::string& out, std::string_view format,
                            const std::vector<Operand>& ops) {
  std::size_t next = 0;  // index of the next unused operand
  std::size_t i = 0;
  while (i < format.size()) {
    const std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    if (pct + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char c = format[pct + 1];
    if (c == '%') {
      out += '%';
      i = pct + 2;
      continue;
    }
    const std::size_t len =
        std::min(sequenceLength(static_cast<unsigned char>(c)), format.size() - pct - 1);
    const std::string_view verb = format.substr(pct + 1, len);
    i = pct + 1 + len;
    if (next == ops.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Operand& op = ops[next++];
    if (c == 's' || c == 'v' || (c == 'd' && op.kind() == Operand::Kind::Number)) {
      out += op.text();
    } else {
      appendBadVerb(out, verb, op);
    }
  }
  if (next < ops.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < ops.size(); ++k) {
      if (k != next) out += ", ";
      out += ops[k].text();
    }
    out += ')';
  }
}

std::string formatMessage(std::string_view format, const std::vector<Operand>& ops) {
  std::string out;
  appendFormattedMessage(out, format, ops);
  return out;
}

}  // namespace logging
