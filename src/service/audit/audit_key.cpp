#include "service/audit/audit_key.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace audit {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string errnoText(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::expected<Key, std::string> parseKey(std::string_view text, const std::string& path) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  Key key{};
  if (text.size() != key.size() * 2) return std::unexpected(path + ": not a key of 64 hexadecimal digits");
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(path + ": not a key of 64 hexadecimal digits");
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return key;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<Key, std::string> loadKey(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errnoText("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(path + ": not a regular file");
  }
  std::string text(200, '\0');
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(errnoText("read", path, err));
    }
    if (n == 0 || (have += static_cast<std::size_t>(n)) == text.size()) break;
  }
  ::close(fd);
  text.resize(have);
  return parseKey(text, path);
}

std::expected<Key, std::string> loadOrCreateKey(const std::string& path) {
  auto existing = loadKey(path);
  if (existing || access(path.c_str(), F_OK) == 0 || errno != ENOENT) return existing;

  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::unexpected("no random bytes for the audit key");
  std::string text;
  for (unsigned char b : key) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  text += '\n';

  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(errnoText("create", tmp, errno));
  const bool written = ::fchmod(fd, 0640) == 0 && writeAll(fd, text) && ::fsync(fd) == 0;
  const int writeErr = errno;
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return std::unexpected(errnoText("write", tmp, writeErr));
  }
  // link() fails when the key appeared meanwhile: that key is the one.
  const bool linked = ::link(tmp.c_str(), path.c_str()) == 0;
  const int linkErr = errno;
  ::unlink(tmp.c_str());
  if (!linked && linkErr != EEXIST) return std::unexpected(errnoText("link", path, linkErr));
  return loadKey(path);
}

std::string normaliseCardNumber(std::string_view number) {
  while (!number.empty() && (number.front() == ' ' || number.front() == '\t')) number.remove_prefix(1);
  while (!number.empty() && (number.back() == ' ' || number.back() == '\t')) number.remove_suffix(1);
  std::string out(number);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

std::string cardDigest(const Key& key, std::string_view cardNumber) {
  const std::string number = normaliseCardNumber(cardNumber);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(number.data()),
       number.size(), mac, &macLen);
  std::string out;
  for (unsigned int i = 0; i < 8 && i < macLen; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

}  // namespace audit
