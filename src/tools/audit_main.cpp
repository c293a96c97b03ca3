// corvellewebapi-audit: answers "when was this card read, and by which page"
// from the audit trail, and prunes it.
//
//   corvellewebapi-audit [--dir DIR] find CARDNUMBER
//   corvellewebapi-audit [--dir DIR] prune DAYS
//
// DIR is the service's installation directory (default /opt/corvellewebapi):
// the trail is the file that DIR/config/config.json names in "auditLog"
// (relative to DIR), the key DIR/config/audit.key. find prints one line per
// operation whose card digest is that of CARDNUMBER: time, route, origin
// ("-" for none), the reply's code and the client's address; exit status 0
// when it found one, 1 when none, 2 on an error. prune removes the lines
// older than DAYS days (a whole number, 0 or more) in place and says how many
// it kept and removed. Neither ever prints a card number.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "service/audit/audit_key.h"
#include "service/audit/audit_line.h"

namespace {

int usage() {
  std::cerr << "usage: corvellewebapi-audit [--dir DIR] find CARDNUMBER\n"
               "       corvellewebapi-audit [--dir DIR] prune DAYS\n";
  return 2;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// The trail's path from config.json, relative to dir; "" with a message when
// there is none.
std::string trailPath(const std::string& dir) {
  const std::string config = dir + "/config/config.json";
  std::string text;
  if (!readFile(config, text)) {
    std::cerr << "corvellewebapi-audit: cannot read " << config << ": " << std::strerror(errno) << "\n";
    return {};
  }
  std::string auditLog;
  const std::array<json::StringField, 1> fields{{{"auditLog", &auditLog}}};
  if (auto decoded = json::decodeStringFields(text, fields); !decoded) {
    std::cerr << "corvellewebapi-audit: " << config << ": " << decoded.error().message << "\n";
    return {};
  }
  if (auditLog.empty()) {
    std::cerr << "corvellewebapi-audit: " << config << " names no \"auditLog\": the audit trail is off\n";
    return {};
  }
  return dir + "/" + auditLog;
}

int find(const std::string& dir, std::string_view number) {
  const std::string path = trailPath(dir);
  if (path.empty()) return 2;
  const auto key = audit::loadKey(dir + "/config/audit.key");
  if (!key) {
    std::cerr << "corvellewebapi-audit: " << key.error() << "\n";
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "corvellewebapi-audit: cannot read " << path << ": " << std::strerror(errno) << "\n";
    return 2;
  }
  const std::string digest = audit::cardDigest(*key, number);
  int found = 0;
  for (std::string text; std::getline(in, text);) {
    const auto line = audit::parseLine(text);
    if (!line || line->card != digest) continue;
    ++found;
    std::cout << line->time << "  " << line->route << "  " << (line->origin.empty() ? "-" : line->origin)
              << "  code " << line->code << "  " << line->peer << "\n";
  }
  return found > 0 ? 0 : 1;
}

int prune(const std::string& dir, std::string_view daysText) {
  long days = -1;
  const auto [end, ec] = std::from_chars(daysText.data(), daysText.data() + daysText.size(), days);
  if (ec != std::errc() || end != daysText.data() + daysText.size() || days < 0 || days > 36500) return usage();
  const std::string path = trailPath(dir);
  if (path.empty()) return 2;
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24) * days;
  const auto result = audit::pruneFile(path, cutoff);
  if (!result) {
    std::cerr << "corvellewebapi-audit: " << result.error() << "\n";
    return 2;
  }
  std::cout << "kept " << result->kept << ", removed " << result->removed << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/opt/corvellewebapi";
  int i = 1;
  if (i + 1 < argc && std::string_view(argv[i]) == "--dir") {
    dir = argv[i + 1];
    i += 2;
  }
  if (argc - i != 2) return usage();
  const std::string_view command = argv[i];
  if (command == "find") return find(dir, argv[i + 1]);
  if (command == "prune") return prune(dir, argv[i + 1]);
  return usage();
}
