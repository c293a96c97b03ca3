// corvellewebapi-browser-policy: the managed browser policy that lets the
// pages of allowedOrigins reach the service without the browser's local
// network access prompt (Chrome and Chromium 142 and later ask the user, and
// block a page for good after three dismissals).
//
//   corvellewebapi-browser-policy [--dir DIR] [--root ROOT] --print|--write|--remove
//
// The origins are those of "allowedOrigins" in DIR/config/config.json (DIR
// defaults to /opt/corvellewebapi); "null" and "*" cannot be granted this
// way and are left out with a note. Nothing is written when no origin is
// left: a policy for every site would let any page reach every service on
// this machine and its network.
//
// The policy file, the same for both browsers, names the origins under
// LoopbackNetworkAllowedForUrls (Chrome 146 and later): requests from those
// pages to this machine only. The older LocalNetworkAccessAllowedForUrls, the
// one list of Chrome 139 to 145, is not written: it would also let those
// pages reach every device on the local network.
// --write puts it in ROOT/etc/chromium/policies/managed/corvellewebapi.json
// (Debian's Chromium) and ROOT/etc/opt/chrome/policies/managed/
// corvellewebapi.json (Google Chrome), mode 0644, each replaced whole;
// --remove deletes both; --print shows it. ROOT is "" (the machine) unless
// given. Browsers read managed policy at start and when it changes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"
#include "webserver/origin.h"

namespace {

constexpr std::array<std::string_view, 2> kPolicyDirs = {"/etc/chromium/policies/managed",
                                                         "/etc/opt/chrome/policies/managed"};
constexpr std::string_view kPolicyFile = "corvellewebapi.json";
constexpr std::array<std::string_view, 1> kPolicies = {"LoopbackNetworkAllowedForUrls"};

int usage() {
  std::cerr << "usage: corvellewebapi-browser-policy [--dir DIR] [--root ROOT] --print|--write|--remove\n";
  return 2;
}

bool allowedOrigins(const std::string& dir, std::vector<std::string>& origins) {
  const std::string config = dir + "/config/config.json";
  std::ifstream in(config, std::ios::binary);
  if (!in) {
    std::cerr << "corvellewebapi-browser-policy: cannot read " << config << ": " << std::strerror(errno) << "\n";
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  std::string list;
  const std::array<json::StringField, 1> fields{{{"allowedOrigins", &list}}};
  if (auto decoded = json::decodeStringFields(s.str(), fields); !decoded) {
    std::cerr << "corvellewebapi-browser-policy: " << config << ": " << decoded.error().message << "\n";
    return false;
  }
  for (const std::string& o : webserver::parseOriginList(list)) {
    if (o == "null" || o == "*" || o.find("://") == std::string::npos) {
      std::cerr << "corvellewebapi-browser-policy: " << o << " left out: a browser policy names sites by URL\n";
      continue;
    }
    origins.push_back(o);
  }
  if (origins.empty()) {
    std::cerr << "corvellewebapi-browser-policy: " << config
              << " lists no origin in \"allowedOrigins\": no policy (it would be one for every site)\n";
    return false;
  }
  return true;
}

std::string policyText(const std::vector<std::string>& origins) {
  std::string out = "{\n";
  for (std::size_t p = 0; p < kPolicies.size(); ++p) {
    out += "  ";
    json::appendQuoted(out, kPolicies[p]);
    out += ": [";
    for (std::size_t i = 0; i < origins.size(); ++i) {
      if (i > 0) out += ", ";
      json::appendQuoted(out, origins[i]);
    }
    out += p + 1 < kPolicies.size() ? "],\n" : "]\n";
  }
  out += "}\n";
  return out;
}

bool makeDirs(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool writeWhole(const std::string& path, std::string_view text) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0644) == 0;
  for (std::string_view rest = text; ok && !rest.empty();) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "/opt/corvellewebapi";
  std::string root;
  std::string_view action;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if ((a == "--dir" || a == "--root") && i + 1 < argc) {
      (a == "--dir" ? dir : root) = argv[++i];
    } else if ((a == "--print" || a == "--write" || a == "--remove") && action.empty()) {
      action = a;
    } else {
      return usage();
    }
  }
  if (action.empty()) return usage();

  if (action == "--remove") {
    int status = 0;
    for (std::string_view d : kPolicyDirs) {
      const std::string file = root + std::string(d) + "/" + std::string(kPolicyFile);
      if (::unlink(file.c_str()) == 0) {
        std::cout << "removed " << file << "\n";
      } else if (errno != ENOENT) {
        std::cerr << "corvellewebapi-browser-policy: " << file << ": " << std::strerror(errno) << "\n";
        status = 1;
      }
    }
    return status;
  }

  std::vector<std::string> origins;
  if (!allowedOrigins(dir, origins)) return 2;
  const std::string text = policyText(origins);
  if (action == "--print") {
    std::cout << text;
    return 0;
  }
  int status = 0;
  for (std::string_view d : kPolicyDirs) {
    const std::string dirPath = root + std::string(d);
    const std::string file = dirPath + "/" + std::string(kPolicyFile);
    if (!makeDirs(dirPath) || !writeWhole(file, text)) {
      std::cerr << "corvellewebapi-browser-policy: " << file << ": " << std::strerror(errno) << "\n";
      status = 1;
      continue;
    }
    std::cout << "wrote " << file << "\n";
  }
  return status;
}
