// TestCerts: a certificate authority made with the openssl tool for one test,
// a server certificate it signed for "localhost" and 127.0.0.1, and a second,
// unrelated authority. Files: ca.pem, server.pem, server.key, other-ca.pem in
// dir(). ok() is false when the openssl tool failed.
#pragma once

#include <filesystem>

#include "temp_dir.h"

namespace logwriters_test {

class TestCerts {
 public:
  TestCerts();
  bool ok() const { return ok_; }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path ca() const { return dir() / "ca.pem"; }
  std::filesystem::path otherCa() const { return dir() / "other-ca.pem"; }
  std::filesystem::path cert() const { return dir() / "server.pem"; }
  std::filesystem::path key() const { return dir() / "server.key"; }

 private:
  testsupport::TempDir tmp_;
  bool ok_ = false;
};

// Runs a shell command line; true when it exited with status 0.
bool runShell(const std::string& line);

}  // namespace logwriters_test
