#include "logging/writers/smtp_writer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <memory>

#include "logging/base/internal_error.h"
#include "logging/base/stop_deadline.h"
#include "logging/writers/log_files.h"

namespace logging {

namespace {

bool isLocalHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Upload {
  std::string_view rest;
};

size_t readBody(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, up->rest.size());
  std::memcpy(buffer, up->rest.data(), n);
  up->rest.remove_prefix(n);
  return n;
}

// What one mail's transfer shares with libcurl's callbacks: the socket it
// opened, the deadline of the whole mail and the writer's cancel flag.
struct Transfer {
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::chrono::steady_clock::time_point deadline;
  const std::atomic<bool>* cancel = nullptr;
};

// libcurl makes its sockets without close-on-exec; this one opens them with it,
// so that a child process started meanwhile gets no mail connection.
curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd != CURL_SOCKET_BAD) t->fd = fd;
  return fd;
}

// libcurl calls this at least once a second in every wait, the waits for a
// server reply included: it ends the mail at the deadline or on cancel().
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  if (t->cancel->load(std::memory_order_relaxed)) return 1;
  return std::chrono::steady_clock::now() >= t->deadline ? 1 : 0;
}

// The seconds left until `deadline`, rounded up, at least 1 (libcurl's unit
// for the server-response wait; 0 would mean its default of two minutes).
// The whole transfer's time-out still ends the mail at the deadline itself.
long secondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  return std::max<long>(1, static_cast<long>(left.count()));
}


void appendCrlf(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
}

}  // namespace

SmtpWriter::SmtpWriter(SmtpOptions options) : opt_(std::move(options)), outage_(opt_.backOff) {
  initCurlOnce();
}

std::string SmtpWriter::peerName() const { return "smtp " + opt_.host + ":" + std::to_string(opt_.port); }

std::optional<Error> SmtpWriter::write(std::string_view line) {
  std::lock_guard lock(mu_);
  if (cancel_.load()) return std::nullopt;  // stopping: the caller counts what is left
  const auto now = std::chrono::steady_clock::now();
  if (outage_.holding(line, now)) return std::nullopt;
  if (outage_.active()) return tryHeld(line);
  if (auto err = send(line)) return outage_.failed(*err, now);
  return std::nullopt;
}

std::optional<Error> SmtpWriter::tryHeld(std::optional<std::string_view> line) {
  std::deque<std::string>& held = line ? outage_.tryWith(*line) : outage_.held();
  while (!held.empty() && !cancel_.load()) {
    if (auto err = send(held.front())) {
      const bool wasOut = outage_.active();
      auto report = outage_.failed(*err, std::chrono::steady_clock::now());
      if (!wasOut) outage_.sent();  // a new outage: its first line is the lost one
      return report;
    }
    outage_.sent();
    if (auto back = outage_.recovered(peerName())) reportInternalError(*back);
  }
  return std::nullopt;
}

std::optional<Error> SmtpWriter::close() {
  std::lock_guard lock(mu_);
  // Held lines get one last try (the server may be back), when it fits
  // before the stop deadline.
  const auto now = std::chrono::steady_clock::now();
  if (outage_.active() && !outage_.held().empty() && !cancel_.load() &&
      waitEnd(opt_.totalTimeout) >= now + opt_.totalTimeout) {
    if (auto err = tryHeld(std::nullopt)) reportInternalError(err->text);
  }
  // Told here, not returned: a close error would stop the closing of the other writers.
  if (auto out = outage_.stillOut(peerName())) reportInternalError(*out);
  return std::nullopt;
}

std::string SmtpWriter::message(std::string_view line) const {
  std::string head = "From: " + opt_.senderName + " <" + opt_.senderAddress + ">\n";
  head += "Subject: " + opt_.subject + "\n";
  for (const auto& [name, value] : opt_.headers) head += name + ": " + value + "\n";
  head += "\n";
  std::string out;
  out.reserve(head.size() + line.size() + 16);
  appendCrlf(out, head);
  appendCrlf(out, line);
  return out;
}

std::expected<std::string, Error> SmtpWriter::loadAuthorities() const {
  if (opt_.caCertDirs.empty()) return std::unexpected(Error("invalid PEM file paths"));
  std::vector<std::string> files;
  for (const auto& dir : opt_.caCertDirs) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
      return std::unexpected(Error("cannot read directory: " + dir + ": " + std::strerror(errno)));
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() > 4 && name.ends_with(".pem")) names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string path = (dir.ends_with('/') ? dir : dir + "/") + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(Error("cannot read file: " + path + ": " + std::strerror(errno)));
      if (S_ISREG(st.st_mode)) files.push_back(path);
    }
  }

  std::string pem;
  int certs = 0;
  for (const auto& path : files) {
    auto content = readWholeFile(path);
    if (!content)
      return std::unexpected(Error("cannot read file: " + path + ": " +
                                   (content.error().notRegular ? std::string("not a regular file")
                                                               : std::strerror(content.error().error))));
    const std::string& text = *content;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      PEM_write_bio_X509(out.get(), cert);
      X509_free(cert);
      ++certs;
    }
    ERR_clear_error();
    char* data = nullptr;
    const long len = BIO_get_mem_data(out.get(), &data);
    if (len > 0) pem.append(data, static_cast<size_t>(len));
  }
  if (certs == 0) return std::unexpected(Error("invalid PEM content"));
  return pem;
}

std::optional<Error> SmtpWriter::send(std::string_view line) {
  std::string authorities;
  if (!opt_.caCertDirs.empty()) {
    auto loaded = loadAuthorities();
    if (!loaded) return loaded.error();
    authorities = std::move(*loaded);
  }

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error("smtp: cannot create a transfer");
  CURL* c = curl.get();
  in6_addr v6{};
  const bool ipv6 = ::inet_pton(AF_INET6, opt_.host.c_str(), &v6) == 1;
  const std::string url =
      "smtp://" + (ipv6 ? "[" + opt_.host + "]" : opt_.host) + ":" + std::to_string(opt_.port);
  const std::string from = "<" + opt_.senderAddress + ">";
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(nullptr, curl_slist_free_all);
  for (const auto& r : opt_.recipients) rcpt.reset(curl_slist_append(rcpt.release(), ("<" + r + ">").c_str()));
  const std::string body = message(line);
  Upload up{body};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  Transfer transfer;
  transfer.deadline = std::chrono::steady_clock::now() + opt_.totalTimeout;
  transfer.cancel = &cancel_;
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &transfer);
  // Every wait within the mail's time-out: connecting, each server reply
  // (libcurl's own default for a reply is two minutes, also for the QUIT
  // that cleaning up sends) and the whole transfer.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(opt_.connectTimeout, opt_.totalTimeout).count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(opt_.totalTimeout.count()));
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, secondsLeft(transfer.deadline));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const bool credentials = !opt_.username.empty();
  curl_easy_setopt(c, CURLOPT_USE_SSL,
                   credentials && !isLocalHost(opt_.host) ? static_cast<long>(CURLUSESSL_ALL)
                                                          : static_cast<long>(CURLUSESSL_TRY));
  if (credentials) {
    curl_easy_setopt(c, CURLOPT_USERNAME, opt_.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, opt_.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  if (!authorities.empty()) {
    curl_blob blob{authorities.data(), authorities.size(), CURL_BLOB_COPY};
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }

  const CURLcode rc = curl_easy_perform(c);
  // Cleaning up says QUIT and waits for the answer, which libcurl bounds by
  // the server-response wait alone. What is left of the mail's time-out is
  // all it gets; after a failure, or with nothing left, the connection is
  // shut first, so that the QUIT fails at once instead of waiting for a
  // server that stopped answering.
  const auto left = transfer.deadline - std::chrono::steady_clock::now();
  if ((rc != CURLE_OK || left < std::chrono::seconds(1) || cancel_.load()) && transfer.fd != CURL_SOCKET_BAD) {
    ::shutdown(transfer.fd, SHUT_RDWR);
  } else {
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(left).count()));
  }
  if (rc == CURLE_OK) return std::nullopt;
  long response = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response);
  std::string reason = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    reason = cancel_.load() ? "the mail was abandoned at stop"
                            : "no answer within " + std::to_string(opt_.totalTimeout.count()) + " ms";
  std::string text = peerName() + ": " + reason;
  if (response != 0) text += " (server reply " + std::to_string(response) + ")";
  return Error(text);
}

}  // namespace logging
