// Closed-loop load generator for the WHOIS exchange, used by bench/run.sh.
//
// C connections are kept in flight. Each one: connect -> send one query line
// (CR LF) -> read until the server closes -> close, then the slot starts the
// next one at once. Queries are taken round-robin from a file. One thread,
// epoll, non-blocking sockets: the generator must cost as little CPU per
// exchange as possible, since on a 2-core machine it shares the box with the
// server under test.
//
// Measuring window: after -w seconds of warm-up, for -d seconds (or until the
// -n exchanges started in it have finished). req/s counts good replies that
// completed inside the window. Latency (connect() to EOF) and errors cover
// the exchanges *started* inside the window; those still in flight when it
// closes are allowed to finish (bounded by the timeout) so slow ones are not
// dropped from the tail.
//
// With -P PID the server's RSS, thread count and descriptors are sampled from
// /proc every 100 ms during the window (descriptors at the end only with -F),
// and its CPU use over the window is reported: as a share of one CPU, and as
// microseconds of server CPU (utime + stime) per good reply completed in the
// window (srv_us_per_req), which, unlike req/s, does not depend on whether
// the server or the load generator ran out of CPU first. "other" is the CPU the rest of
// the machine used meanwhile: if it is not close to 0 the run was disturbed.
//
// Idle mode (-I N): open N connections that never send anything, hold them
// for -d seconds while sampling the server, then close them. Used to measure
// the memory cost of idle clients.
//
// Only loopback addresses are accepted as targets.

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "loadgen: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

[[noreturn]] void Usage(const char* message) {
  if (message) std::fprintf(stderr, "loadgen: %s\n", message);
  std::fprintf(stderr,
               "usage: loadgen -p PORT [-h 127.0.0.1] [-c CONC] [-d SECONDS] [-w SECONDS]\n"
               "               [-n REQUESTS] [-q QUERIES] [-e TEXT] [-L LINES] [-m]\n"
               "               [-x FILE] [-t TIMEOUT_S] [-P PID [-F]] [-l LABEL] [-j]\n"
               "       loadgen -p PORT -I IDLE_CONNECTIONS -d HOLD_SECONDS [-s SOURCE] [-P PID] "
               "[-l LABEL] [-j]\n"
               "  -e TEXT   a reply without TEXT counts as unexpected\n"
               "  -L LINES  a reply without exactly LINES line feeds counts as unexpected\n"
               "  -m        a reply must contain the (lower-cased) query itself\n"
               "  -x FILE   a reply must be exactly the bytes of FILE\n"
               "  -F        count the server's descriptors at the end only (a server\n"
               "            holding thousands takes milliseconds to count)\n");
  std::exit(2);
}

// Log-linear latency histogram in microseconds: exact below 256 us, then 128
// sub-buckets per power of two (at most 0.8 % high, as the upper bound of a
// bucket is reported).
class Histogram {
 public:
  Histogram() : counts_(256 + 40 * 128, 0) {}

  void Add(uint64_t us) {
    ++counts_[Index(us)];
    ++total_;
    max_ = std::max(max_, us);
    sum_ += us;
  }
  uint64_t Total() const { return total_; }
  uint64_t Max() const { return max_; }
  double Mean() const {
    return total_ ? static_cast<double>(sum_) / static_cast<double>(total_) : 0;
  }

  uint64_t Percentile(double p) const {
    if (total_ == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(std::ceil(p / 100.0 * static_cast<double>(total_)));
    rank = std::clamp<uint64_t>(rank, 1, total_);
    uint64_t seen = 0;
    for (size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return std::min(UpperBound(i), max_);
    }
    return max_;
  }

 private:
  static size_t Index(uint64_t v) {
    if (v < 256) return static_cast<size_t>(v);
    const int e = 63 - __builtin_clzll(v);  // >= 8
    const uint64_t sub = (v >> (e - 7)) - 128;
    const size_t index = 256 + static_cast<size_t>(e - 8) * 128 + static_cast<size_t>(sub);
    return std::min(index, static_cast<size_t>(256 + 40 * 128 - 1));
  }
  static uint64_t UpperBound(size_t index) {
    if (index < 256) return index;
    const size_t e = (index - 256) / 128 + 8;
    const uint64_t sub = (index - 256) % 128;
    return ((sub + 129) << (e - 7)) - 1;
  }

  std::vector<uint64_t> counts_;
  uint64_t total_ = 0, max_ = 0, sum_ = 0;
};

// ---------------------------------------------------------------- /proc reads

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ProcStatus {
  long rss_kb = -1;
  long threads = -1;
};

ProcStatus ReadStatus(int pid) {
  ProcStatus st;
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) st.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("Threads:", 0) == 0) st.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return st;
}

long CountFds(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (!dir) return -1;
  long n = 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// utime + stime of a process, in clock ticks.
long long ProcessTicks(const std::string& stat_path) {
  std::string text = ReadFile(stat_path);
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(text.substr(paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields after the command: state(3) ... utime(14) stime(15).
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// Busy ticks of the whole machine (all CPUs) from /proc/stat.
long long MachineBusyTicks() {
  std::string text = ReadFile("/proc/stat");
  std::istringstream in(text);
  std::string cpu;
  long long v[10] = {};
  in >> cpu;
  for (auto& x : v) in >> x;
  // user nice system idle iowait irq softirq steal guest guest_nice
  return v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
}

// TcpExt ListenOverflows: handshakes dropped because an accept queue was full.
long long ListenOverflows() {
  std::string text = ReadFile("/proc/net/netstat");
  std::istringstream in(text);
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenOverflows") return std::atoll(value.c_str());
  }
  return -1;
}

class ServerSampler {
 public:
  // Counting descriptors reads /proc/PID/fd: some 20 ms for a server
  // holding 15,000, which would stall the sampling client's loop. Without
  // `count_fds_each_sample` they are counted at the end only.
  ServerSampler(int pid, bool count_fds_each_sample)
      : pid_(pid), count_fds_each_sample_(count_fds_each_sample) {}
  void Begin() {
    tick_hz_ = sysconf(_SC_CLK_TCK);
    t0_ = NowNs();
    busy0_ = MachineBusyTicks();
    self0_ = ProcessTicks("/proc/self/stat");
    if (pid_ > 0) srv0_ = ProcessTicks("/proc/" + std::to_string(pid_) + "/stat");
    lovf0_ = ListenOverflows();
    Sample();
  }
  void Sample() {
    if (pid_ <= 0) return;
    ProcStatus st = ReadStatus(pid_);
    rss_peak_ = std::max(rss_peak_, st.rss_kb);
    threads_peak_ = std::max(threads_peak_, st.threads);
    if (count_fds_each_sample_) fds_peak_ = std::max(fds_peak_, CountFds(pid_));
  }
  void End() {
    Sample();
    if (pid_ > 0 && !count_fds_each_sample_) fds_peak_ = std::max(fds_peak_, CountFds(pid_));
    const double seconds = static_cast<double>(NowNs() - t0_) / 1e9;
    const double ticks = static_cast<double>(tick_hz_) * seconds;
    const long long self = ProcessTicks("/proc/self/stat") - self0_;
    const long long busy = MachineBusyTicks() - busy0_;
    long long srv = 0;
    if (pid_ > 0) {
      srv = ProcessTicks("/proc/" + std::to_string(pid_) + "/stat") - srv0_;
      srv_cpu_ = 100.0 * static_cast<double>(srv) / ticks;
      srv_cpu_us_ = static_cast<double>(srv) * 1e6 / static_cast<double>(tick_hz_);
    }
    self_cpu_ = 100.0 * static_cast<double>(self) / ticks;
    other_cpu_ = std::max(0.0, 100.0 * static_cast<double>(busy - self - srv) / ticks);
    lovf_ = ListenOverflows() - lovf0_;
  }

  long rss_peak_ = -1, threads_peak_ = -1, fds_peak_ = -1;
  double srv_cpu_ = -1, self_cpu_ = 0, other_cpu_ = 0;
  double srv_cpu_us_ = -1;  // the server's CPU time over the window, in microseconds
  long long lovf_ = 0;

  // Microseconds of server CPU per request, -1 when not measured.
  double UsPerRequest(uint64_t requests) const {
    return srv_cpu_us_ >= 0 && requests > 0 ? srv_cpu_us_ / static_cast<double>(requests) : -1;
  }

 private:
  int pid_;
  bool count_fds_each_sample_;
  long tick_hz_ = 100;
  uint64_t t0_ = 0;
  long long busy0_ = 0, self0_ = 0, srv0_ = 0, lovf0_ = 0;
};

// ---------------------------------------------------------------- options

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int concurrency = 1;
  double duration = 5;
  double warmup = 1;
  uint64_t max_requests = 0;  // 0: bounded by the duration only
  std::string queries_file;
  std::string expect;
  long expect_lines = -1;
  bool expect_query = false;
  std::string exact;  // when set, the reply must be exactly these bytes
  double timeout = 10;
  int pid = 0;
  std::string label;
  bool json = false;
  int idle = 0;
  std::string source;            // -s: the idle connections' source address
  bool fds_at_end_only = false;  // -F
};

std::vector<std::string> LoadQueries(const std::string& path) {
  std::vector<std::string> queries;
  if (path.empty()) {
    queries.push_back("example.com");
    return queries;
  }
  std::ifstream in(path);
  if (!in) Die(path.c_str());
  std::string line;
  while (std::getline(in, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) queries.push_back(line);
  }
  if (queries.empty()) Usage("the query file has no queries");
  return queries;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

void RaiseFdLimit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = std::min(want, lim.rlim_max);
  setrlimit(RLIMIT_NOFILE, &lim);
}

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out;
}

// ---------------------------------------------------------------- load run

struct Counters {
  uint64_t started = 0;              // exchanges started inside the window
  uint64_t ok = 0;                   // of those, good replies
  uint64_t completed_in_window = 0;  // good replies whose EOF fell inside the window
  uint64_t connect_err = 0, no_local_port = 0, reset = 0, timeout = 0, unexpected = 0, empty = 0;
  uint64_t Errors() const { return connect_err + reset + timeout + unexpected + empty; }
};

enum class State { kIdle, kConnecting, kReading };

struct Slot {
  int fd = -1;
  uint32_t generation = 0;
  State state = State::kIdle;
  uint64_t t0 = 0;          // connect() time
  uint64_t not_before = 0;  // backoff after a failed connect
  bool in_window = false;
  size_t query = 0;
  std::string reply;
};

class LoadRun {
 public:
  LoadRun(const Options& o, std::vector<std::string> queries)
      : o_(o),
        queries_(std::move(queries)),
        slots_(static_cast<size_t>(o.concurrency)),
        sampler_(o.pid, !o.fds_at_end_only) {
    for (const auto& q : queries_) {
      lines_.push_back(q + "\r\n");
      lowered_.push_back(Lower(q));
    }
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, o.host.c_str(), &addr_.sin_addr);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) Die("epoll_create1");
  }

  int Run() {
    const uint64_t start = NowNs();
    warm_end_ = start + static_cast<uint64_t>(o_.warmup * 1e9);
    win_end_ = warm_end_ + static_cast<uint64_t>(o_.duration * 1e9);
    const uint64_t timeout_ns = static_cast<uint64_t>(o_.timeout * 1e9);
    const uint64_t hard_end = win_end_ + timeout_ns + 2'000'000'000ULL;

    for (size_t i = 0; i < slots_.size(); ++i) Start(i, start);

    std::vector<epoll_event> events(1024);
    uint64_t next_sample = 0, next_timeout_scan = start;
    bool window_open = false;
    for (;;) {
      uint64_t now = NowNs();
      if (!window_open && now >= warm_end_) {
        window_open = true;
        sampler_.Begin();
        next_sample = now + 100'000'000ULL;
      }
      if (window_open && !stopped_starting_ && now >= win_end_) {
        stopped_starting_ = true;
        window_end_actual_ = win_end_;
        sampler_.End();
      }
      if (stopped_starting_ && active_ == 0) break;
      if (now >= hard_end) break;  // bounded even if something never ends

      if (window_open && !stopped_starting_ && now >= next_sample) {
        sampler_.Sample();
        next_sample = now + 100'000'000ULL;
      }
      if (now >= next_timeout_scan) {
        ScanTimeouts(now, timeout_ns);
        next_timeout_scan = now + 20'000'000ULL;
      }
      // Slots waiting out a backoff.
      int wait_ms = 10;
      if (waiting_ && !stopped_starting_) {
        waiting_ = false;
        for (size_t i = 0; i < slots_.size(); ++i) {
          if (slots_[i].state != State::kIdle) continue;
          if (slots_[i].not_before <= now) {
            Start(i, now);
          } else {
            waiting_ = true;
            wait_ms = 1;
          }
        }
      }

      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), wait_ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        Die("epoll_wait");
      }
      now = NowNs();
      for (int k = 0; k < n; ++k) {
        const uint64_t tag = events[k].data.u64;
        const size_t i = static_cast<size_t>(tag & 0xffffffffu);
        if (i >= slots_.size() || slots_[i].generation != static_cast<uint32_t>(tag >> 32))
          continue;
        Handle(i, events[k].events, now);
      }
    }
    if (!stopped_starting_) {
      window_end_actual_ = NowNs();
      sampler_.End();
    }
    for (auto& s : slots_)
      if (s.fd >= 0) close(s.fd);
    Report(start);
    return 0;
  }

 private:
  bool Starting(uint64_t now) const {
    if (stopped_starting_) return false;
    if (now < warm_end_) return true;
    if (o_.max_requests && c_.started >= o_.max_requests) return false;
    return true;
  }

  void Start(size_t i, uint64_t now) {
    Slot& s = slots_[i];
    s.state = State::kIdle;
    if (!Starting(now)) {
      // With -n, the window closes when the last counted exchange ends.
      if (o_.max_requests && c_.started >= o_.max_requests && active_ == 0 && !stopped_starting_) {
        stopped_starting_ = true;
        window_end_actual_ = now;
        sampler_.End();
      }
      return;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    s.fd = fd;
    ++s.generation;
    s.query = next_query_++ % queries_.size();
    s.reply.clear();
    s.in_window = now >= warm_end_;
    if (s.in_window) ++c_.started;
    s.t0 = NowNs();
    ++active_;
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_);
    if (rc != 0 && errno != EINPROGRESS) {
      const int err = errno;
      if (err == EADDRNOTAVAIL) {
        // Out of ephemeral ports: not the server's fault; retry later and
        // do not count the attempt.
        ++c_.no_local_port;
        if (s.in_window) --c_.started;
        Finish(i, now, /*backoff_ms=*/10);
        return;
      }
      Fail(i, now, err);
      return;
    }
    s.state = rc == 0 ? State::kReading : State::kConnecting;
    if (rc == 0 && !Send(i, now)) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = (static_cast<uint64_t>(s.generation) << 32) | i;
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) Die("epoll_ctl");
  }

  bool Send(size_t i, uint64_t now) {
    Slot& s = slots_[i];
    const std::string& line = lines_[s.query];
    const ssize_t n = send(s.fd, line.data(), line.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(line.size())) return true;
    Fail(i, now, n < 0 ? errno : EPIPE);
    return false;
  }

  void Handle(size_t i, uint32_t events, uint64_t now) {
    Slot& s = slots_[i];
    if (s.state == State::kConnecting) {
      if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        Fail(i, now, err);
        return;
      }
      s.state = State::kReading;
      if (!Send(i, now)) return;
      if (!(events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) return;
    }
    if (s.state != State::kReading) return;
    // Edge-triggered: read until the socket is drained or closed.
    char buf[65536];
    for (;;) {
      const ssize_t n = recv(s.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (s.reply.size() < (1u << 20)) s.reply.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        Complete(i, now);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      Fail(i, now, errno);
      return;
    }
  }

  bool ReplyIsGood(const Slot& s) const {
    if (!o_.expect.empty() && s.reply.find(o_.expect) == std::string::npos) return false;
    if (o_.expect_lines >= 0 && std::count(s.reply.begin(), s.reply.end(), '\n') != o_.expect_lines)
      return false;
    if (o_.expect_query && s.reply.find(lowered_[s.query]) == std::string::npos) return false;
    if (!o_.exact.empty() && s.reply != o_.exact) return false;
    return true;
  }

  void Complete(size_t i, uint64_t now) {
    Slot& s = slots_[i];
    bool good = false;
    if (s.reply.empty()) {
      if (s.in_window) ++c_.empty;
    } else if (!ReplyIsGood(s)) {
      if (s.in_window) ++c_.unexpected;
      if (bad_samples_ < 3) {
        ++bad_samples_;
        std::fprintf(stderr, "loadgen: unexpected reply to '%s' (%zu bytes): %.200s\n",
                     queries_[s.query].c_str(), s.reply.size(), s.reply.c_str());
      }
    } else {
      good = true;
    }
    if (good) {
      if (s.in_window) {
        ++c_.ok;
        hist_.Add((now - s.t0) / 1000);
      }
      if (now >= warm_end_ && now < win_end_) ++c_.completed_in_window;
    }
    Finish(i, now, 0);
  }

  void Fail(size_t i, uint64_t now, int err) {
    Slot& s = slots_[i];
    int backoff_ms = 0;
    if (s.in_window) {
      // A reset can come at any step; anything else can only be the connect.
      if (err == ECONNRESET || err == EPIPE)
        ++c_.reset;
      else
        ++c_.connect_err;
    }
    if (err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH) backoff_ms = 10;
    if (errors_shown_ < 3) {
      ++errors_shown_;
      std::fprintf(stderr, "loadgen: %s\n", std::strerror(err));
    }
    Finish(i, now, backoff_ms);
  }

  void Finish(size_t i, uint64_t now, int backoff_ms) {
    Slot& s = slots_[i];
    if (s.fd >= 0) {
      close(s.fd);
      s.fd = -1;
      --active_;
    }
    s.state = State::kIdle;
    s.not_before = now + static_cast<uint64_t>(backoff_ms) * 1'000'000ULL;
    if (backoff_ms == 0)
      Start(i, now);
    else
      waiting_ = true;
  }

  void ScanTimeouts(uint64_t now, uint64_t timeout_ns) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.state == State::kIdle || now - s.t0 < timeout_ns) continue;
      if (s.in_window) ++c_.timeout;
      // Reset rather than close: a timed-out exchange must not leave
      // TIME_WAIT on the client side and eat ephemeral ports.
      linger l{1, 0};
      setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      Finish(i, now, 0);
    }
  }

  void Report(uint64_t) {
    const double window_s =
        o_.max_requests ? static_cast<double>(window_end_actual_ - warm_end_) / 1e9 : o_.duration;
    const uint64_t good = o_.max_requests ? c_.ok : c_.completed_in_window;
    const double rps = window_s > 0 ? static_cast<double>(good) / window_s : 0;
    const auto p = [&](double q) { return hist_.Percentile(q); };
    // The server's CPU over the window, divided among the replies that
    // completed in it (the same window as req/s).
    const double us_per_req = sampler_.UsPerRequest(good);
    if (o_.json) {
      std::printf(
          "{\"label\":\"%s\",\"mode\":\"load\",\"port\":%d,\"conc\":%d,\"window_s\":%.3f,"
          "\"rps\":%.1f,\"started\":%" PRIu64 ",\"ok\":%" PRIu64 ",\"p50_us\":%" PRIu64
          ",\"p90_us\":%" PRIu64 ",\"p99_us\":%" PRIu64 ",\"p999_us\":%" PRIu64
          ",\"max_us\":%" PRIu64 ",\"mean_us\":%.1f,\"errors\":%" PRIu64 ",\"err_connect\":%" PRIu64
          ",\"err_reset\":%" PRIu64 ",\"err_timeout\":%" PRIu64 ",\"err_unexpected\":%" PRIu64
          ",\"err_empty\":%" PRIu64 ",\"no_local_port\":%" PRIu64
          ",\"srv_rss_kb\":%ld,\"srv_threads\":%ld,\"srv_fds\":%ld,\"srv_cpu\":%.1f,"
          "\"srv_us_per_req\":%.2f,\"lg_cpu\":%.1f,\"other_cpu\":%.1f,\"lovf\":%lld}\n",
          JsonEscape(o_.label).c_str(), o_.port, o_.concurrency, window_s, rps, c_.started, c_.ok,
          p(50), p(90), p(99), p(99.9), hist_.Max(), hist_.Mean(), c_.Errors(), c_.connect_err,
          c_.reset, c_.timeout, c_.unexpected, c_.empty, c_.no_local_port, sampler_.rss_peak_,
          sampler_.threads_peak_, sampler_.fds_peak_, sampler_.srv_cpu_, us_per_req,
          sampler_.self_cpu_, sampler_.other_cpu_, sampler_.lovf_);
    } else {
      std::printf("%s c=%d: %.0f req/s over %.2f s, %" PRIu64 " ok, latency us p50 %" PRIu64
                  " p99 %" PRIu64 " p99.9 %" PRIu64 " max %" PRIu64 "\n",
                  o_.label.empty() ? "target" : o_.label.c_str(), o_.concurrency, rps, window_s,
                  c_.ok, p(50), p(99), p(99.9), hist_.Max());
      std::printf("errors %" PRIu64 " (connect %" PRIu64 ", reset %" PRIu64 ", timeout %" PRIu64
                  ", unexpected %" PRIu64 ", empty %" PRIu64 "), no-local-port %" PRIu64
                  ", listen overflows %lld\n",
                  c_.Errors(), c_.connect_err, c_.reset, c_.timeout, c_.unexpected, c_.empty,
                  c_.no_local_port, sampler_.lovf_);
      std::printf("cpu: server %.1f%%, loadgen %.1f%%, other %.1f%%", sampler_.srv_cpu_,
                  sampler_.self_cpu_, sampler_.other_cpu_);
      if (us_per_req >= 0) std::printf("; server %.1f us CPU per request", us_per_req);
      if (o_.pid > 0)
        std::printf("; server peak rss %ld kB, threads %ld, fds %ld", sampler_.rss_peak_,
                    sampler_.threads_peak_, sampler_.fds_peak_);
      std::printf("\n");
    }
  }

  const Options& o_;
  std::vector<std::string> queries_, lines_, lowered_;
  std::vector<Slot> slots_;
  ServerSampler sampler_;
  sockaddr_in addr_{};
  int ep_ = -1;
  size_t next_query_ = 0;
  uint64_t warm_end_ = 0, win_end_ = 0, window_end_actual_ = 0;
  bool stopped_starting_ = false;
  bool waiting_ = false;  // some slot is idle and waits to be started
  long active_ = 0;
  Counters c_;
  Histogram hist_;
  int bad_samples_ = 0, errors_shown_ = 0;
};

// ---------------------------------------------------------------- idle mode

int RunIdle(const Options& o) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr);

  ServerSampler sampler(o.pid, false);
  ProcStatus before;
  long fds_before = -1;
  if (o.pid > 0) {
    before = ReadStatus(o.pid);
    fds_before = CountFds(o.pid);
  }
  std::vector<int> fds;
  long failed = 0;
  for (int i = 0; i < o.idle; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die("socket");
    if (!o.source.empty()) {
      // Another host's connections: the load generator's own ones (from
      // the usual address) then find their ports as quickly as before.
      const int one = 1;
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, o.source.c_str(), &local.sin_addr);
      if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) Die("bind");
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ++failed;
      close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  // Give the server time to accept them all (bounded: a descriptor each),
  // then hold.
  const uint64_t t0 = NowNs();
  if (o.pid > 0) {
    while (NowNs() - t0 < 5'000'000'000ULL) {
      const long now = CountFds(o.pid);
      if (now < 0 || now >= fds_before + static_cast<long>(fds.size())) break;
      usleep(20'000);
    }
  }
  sampler.Begin();
  const uint64_t hold_end = NowNs() + static_cast<uint64_t>(o.duration * 1e9);
  while (NowNs() < hold_end) {
    sampler.Sample();
    usleep(100'000);
  }
  sampler.End();
  // Connections that the server closed or reset meanwhile count as dropped.
  long dropped = 0;
  for (int fd : fds) {
    char c;
    const ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) ++dropped;
    close(fd);
  }
  if (o.json) {
    std::printf(
        "{\"label\":\"%s\",\"mode\":\"idle\",\"port\":%d,\"idle\":%d,\"connected\":%zu,"
        "\"connect_failed\":%ld,\"dropped\":%ld,\"rss_before_kb\":%ld,\"threads_before\":%ld,"
        "\"fds_before\":%ld,\"srv_rss_kb\":%ld,\"srv_threads\":%ld,\"srv_fds\":%ld,\"lovf\":%lld}"
        "\n",
        JsonEscape(o.label).c_str(), o.port, o.idle, fds.size(), failed, dropped, before.rss_kb,
        before.threads, fds_before, sampler.rss_peak_, sampler.threads_peak_, sampler.fds_peak_,
        sampler.lovf_);
  } else {
    std::printf("%d idle connections: %zu connected, %ld failed, %ld dropped by the server\n",
                o.idle, fds.size(), failed, dropped);
    std::printf("server rss %ld kB -> peak %ld kB, threads %ld -> %ld, fds %ld -> %ld\n",
                before.rss_kb, sampler.rss_peak_, before.threads, sampler.threads_peak_, fds_before,
                sampler.fds_peak_);
  }
  return 0;
}

double ParseNumber(const char* text, const char* what) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || v < 0) {
    std::fprintf(stderr, "loadgen: bad %s: %s\n", what, text);
    std::exit(2);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  int c;
  while ((c = getopt(argc, argv, "h:p:c:d:w:n:q:e:L:mx:t:P:l:jI:s:F")) != -1) {
    switch (c) {
      case 'h':
        o.host = optarg;
        break;
      case 'p':
        o.port = static_cast<int>(ParseNumber(optarg, "port"));
        break;
      case 'c':
        o.concurrency = static_cast<int>(ParseNumber(optarg, "concurrency"));
        break;
      case 'd':
        o.duration = ParseNumber(optarg, "duration");
        break;
      case 'w':
        o.warmup = ParseNumber(optarg, "warm-up");
        break;
      case 'n':
        o.max_requests = static_cast<uint64_t>(ParseNumber(optarg, "request count"));
        break;
      case 'q':
        o.queries_file = optarg;
        break;
      case 'e':
        o.expect = optarg;
        break;
      case 'L':
        o.expect_lines = static_cast<long>(ParseNumber(optarg, "line count"));
        break;
      case 'm':
        o.expect_query = true;
        break;
      case 'x': {
        std::ifstream in(optarg, std::ios::binary);
        if (!in) Die(optarg);
        std::stringstream all;
        all << in.rdbuf();
        o.exact = all.str();
        if (o.exact.empty()) Usage("-x FILE is empty");
        break;
      }
      case 't':
        o.timeout = ParseNumber(optarg, "timeout");
        break;
      case 'P':
        o.pid = static_cast<int>(ParseNumber(optarg, "pid"));
        break;
      case 'l':
        o.label = optarg;
        break;
      case 'j':
        o.json = true;
        break;
      case 'I':
        o.idle = static_cast<int>(ParseNumber(optarg, "idle count"));
        break;
      case 's':
        o.source = optarg;
        break;
      case 'F':
        o.fds_at_end_only = true;
        break;
      default:
        Usage(nullptr);
    }
  }
  if (o.port <= 0 || o.port > 65535) Usage("-p PORT is required");
  in_addr a{};
  if (inet_pton(AF_INET, o.host.c_str(), &a) != 1) Usage("-h takes a dotted IPv4 address");
  // Load goes to this machine only.
  if ((ntohl(a.s_addr) >> 24) != 127) Usage("only loopback (127.0.0.0/8) targets are allowed");
  if (o.concurrency < 1 || o.concurrency > 60000) Usage("-c must be 1..60000");
  if (o.timeout <= 0) Usage("-t must be positive");
  if (o.max_requests) o.duration = std::max(o.duration, 3600.0);  // -n bounds the window

  RaiseFdLimit(static_cast<rlim_t>(std::max(o.concurrency, o.idle)) + 64);
  if (o.idle > 0) return RunIdle(o);
  LoadRun run(o, LoadQueries(o.queries_file));
  return run.Run();
}
