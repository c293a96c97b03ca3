// Opens N keep-alive connections to 127.0.0.1:PORT, sends one GET on each and
// reads its answer, prints "ready" and holds the connections idle until its
// standard input ends. bench/http_bench.sh measures the server's memory
// meanwhile.  Usage: http_idle_clients PORT N
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT N\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int count = std::atoi(argv[2]);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      std::fprintf(stderr, "connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    // One small response: the head and the 24-byte body arrive in one piece.
    char reply[4096];
    if (recv(fd, reply, sizeof reply, 0) <= 0) {
      std::fprintf(stderr, "connection %d: no reply\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char ch;
  while (read(STDIN_FILENO, &ch, 1) > 0) {
  }
  for (int fd : fds) close(fd);
  return 0;
}
