// Reference server: the floor cost of the thread-per-connection design.
// A blocking accept loop starts one detached thread per connection; the
// thread reads one line, sends the fixed reply bytes and closes. Nothing is
// parsed, looked up or logged, so the gap between this and vireod is what
// vireod adds on top of its connection design, and the gap between this and
// ref_epoll is what the design itself costs (thread create/exit per request).
//
//   ref_threads -p PORT -r REPLY_FILE [-b BACKLOG] [-s STACK_KIB] [-B BYTES] [-a ADDRESS]
//
// -s sets the thread stack size (default: the C library's, 8 MiB here).
// bench/run.sh passes 256, the size vireod gives its connection threads.
// -B sets the size of the receive buffer on the connection thread's stack
// (default 4096): recv() writes at its low end, so a large one touches a page
// deep in the stack, which the C library hands back with madvise when the
// thread exits (costing a TLB flush there and a page fault in the next
// thread). Stops on SIGTERM or SIGINT.

#include <alloca.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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

namespace {

constexpr size_t kMaxLine = 4096;

std::atomic<bool> g_stop{false};
std::string g_reply;
size_t g_buffer = 4096;

void OnSignal(int) { g_stop.store(true); }

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "ref_threads: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void* Connection(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  char* buf = static_cast<char*>(alloca(g_buffer));
  size_t have = 0;
  for (;;) {
    const ssize_t n = recv(fd, buf, g_buffer, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
      if (std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) {
        size_t sent = 0;
        while (sent < g_reply.size()) {
          const ssize_t w = send(fd, g_reply.data() + sent, g_reply.size() - sent, MSG_NOSIGNAL);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          sent += static_cast<size_t>(w);
        }
        break;
      }
      if (have > kMaxLine) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fd);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, backlog = 4096;
  long stack_kib = 0;
  std::string reply_file, address = "127.0.0.1";
  int opt;
  while ((opt = getopt(argc, argv, "p:r:b:s:a:B:")) != -1) {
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
      case 's':
        stack_kib = std::atol(optarg);
        break;
      case 'a':
        address = optarg;
        break;
      case 'B':
        g_buffer = static_cast<size_t>(std::atol(optarg));
        break;
      default:
        std::fprintf(
            stderr,
            "usage: ref_threads -p PORT -r REPLY_FILE [-b BACKLOG] [-s STACK_KIB] [-B BYTES]\n");
        return 2;
    }
  }
  if (port <= 0 || reply_file.empty() || g_buffer < 16 || g_buffer > 65536) {
    std::fprintf(
        stderr,
        "usage: ref_threads -p PORT -r REPLY_FILE [-b BACKLOG] [-s STACK_KIB] [-B BYTES]\n");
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
  // The stop signals stay blocked everywhere (connection threads inherit the
  // mask) and are let in only while the accept loop waits in ppoll, so a
  // stop request always wakes the loop rather than some connection thread.
  sigset_t stop_signals, wait_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);

  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (lfd < 0) Die("socket");
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) Die("address");
  if (bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (listen(lfd, backlog) != 0) Die("listen");

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stack_kib > 0) pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_kib) * 1024);

  while (!g_stop.load()) {
    pollfd p{lfd, POLLIN, 0};
    if (ppoll(&p, 1, nullptr, &wait_mask) <= 0) continue;
    // Take every waiting connection before waiting again, as vireod does.
    for (;;) {
      const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EMFILE || errno == ENFILE) poll(nullptr, 0, 10);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      pthread_t t;
      if (pthread_create(&t, &attr, Connection,
                         reinterpret_cast<void*>(static_cast<intptr_t>(c))) != 0)
        close(c);
    }
  }
  close(lfd);
  return 0;
}
