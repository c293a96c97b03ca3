#include "test_certs.h"

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace logwriters_test {

bool runShell(const std::string& line) {
  const int st = std::system(line.c_str());
  return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TestCerts::TestCerts() {
  const std::string d = dir().string();
  const std::string script =
      "set -e; cd '" + d + "'; exec >openssl.log 2>&1\n"
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "  -subj '/CN=Logwriters Test CA' -addext basicConstraints=critical,CA:TRUE "
      "  -addext keyUsage=critical,keyCertSign,cRLSign\n"
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout other-ca.key -out other-ca.pem -days 2 "
      "  -subj '/CN=Other Test CA' -addext basicConstraints=critical,CA:TRUE "
      "  -addext keyUsage=critical,keyCertSign,cRLSign\n"
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost'\n"
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf\n"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem "
      "  -days 2 -extfile ext.cnf\n";
  testsupport::writeFile(dir() / "make-certs.sh", script);
  ok_ = runShell("bash '" + d + "/make-certs.sh'");
}

}  // namespace logwriters_test
