// Reference server: the least work this exchange allows. Non-blocking
// sockets and one epoll loop; read one line, send the fixed reply bytes,
// close. Nothing is parsed, looked up or logged, so its req/s is the ceiling
// of the exchange (connect, one line, reply, close) on this machine with this
// load generator.
//
//   ref_epoll -p PORT -r REPLY_FILE [-b BACKLOG] [-T THREADS] [-a ADDRESS]
//
// With -T N, N threads each own a SO_REUSEPORT listener and an epoll loop
// (for unpinned runs; pinned to one CPU, one thread is the right figure).
// Stops on SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxLine = 4096;

std::atomic<bool> g_stop{false};
std::string g_reply;

void OnSignal(int) { g_stop.store(true); }

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "ref_epoll: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

int Listen(const sockaddr_in& addr, int backlog, bool reuseport) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuseport) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (listen(fd, backlog) != 0) Die("listen");
  return fd;
}

struct Conn {
  size_t have = 0;  // bytes of the request line received so far
};

// Returns true when the connection is finished (reply sent or given up).
bool Serve(int fd, Conn& c) {
  char buf[kMaxLine];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.have += static_cast<size_t>(n);
      if (std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) {
        // The reply fits in the socket buffer of a fresh connection.
        const ssize_t w = send(fd, g_reply.data(), g_reply.size(), MSG_NOSIGNAL);
        (void)w;
        return true;
      }
      if (c.have > kMaxLine) return true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN;
  }
}

void Loop(int listen_fd) {
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) Die("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listen_fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
  std::vector<Conn> conns(1024);
  std::vector<epoll_event> events(512);
  while (!g_stop.load(std::memory_order_relaxed)) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 200);
    for (int k = 0; k < n; ++k) {
      const int fd = events[k].data.fd;
      if (fd == listen_fd) {
        for (;;) {
          const int c = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          if (static_cast<size_t>(c) >= conns.size()) conns.resize(static_cast<size_t>(c) * 2);
          conns[static_cast<size_t>(c)] = Conn{};
          // The line is usually there already: try before involving epoll.
          if (Serve(c, conns[static_cast<size_t>(c)])) {
            close(c);
            continue;
          }
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        }
        continue;
      }
      if (Serve(fd, conns[static_cast<size_t>(fd)])) close(fd);  // close also leaves epoll
    }
  }
  close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, backlog = 4096, threads = 1;
  std::string reply_file, address = "127.0.0.1";
  int opt;
  while ((opt = getopt(argc, argv, "p:r:b:T:a:")) != -1) {
    switch (opt) {
      case 'p':
        port = std::atoi(optarg);
        break;
      case 'r':
        reply_file = optarg;
        break;
      case 'b':
        backlog = std::atoi(optarg);
        break;
      case 'T':
        threads = std::atoi(optarg);
        break;
      case 'a':
        address = optarg;
        break;
      default:
        std::fprintf(stderr, "usage: ref_epoll -p PORT -r REPLY_FILE [-b BACKLOG] [-T THREADS]\n");
        return 2;
    }
  }
  if (port <= 0 || reply_file.empty() || threads < 1) {
    std::fprintf(stderr, "usage: ref_epoll -p PORT -r REPLY_FILE [-b BACKLOG] [-T THREADS]\n");
    return 2;
  }
  std::ifstream in(reply_file, std::ios::binary);
  if (!in) Die(reply_file.c_str());
  std::stringstream s;
  s << in.rdbuf();
  g_reply = s.str();

  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) Die("address");

  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) {
    const int fd = Listen(addr, backlog, true);
    workers.emplace_back(Loop, fd);
  }
  Loop(Listen(addr, backlog, threads > 1));
  for (auto& w : workers) w.join();
  return 0;
}
