// Helpers for tests that run the real thing: temporary directories, the
// built vireod binary as a child process, loopback sockets, the log file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vireod::testing {

using namespace std::chrono_literals;

// A fresh directory, removed with its contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);

// When the ECMAScript `pattern` matches the whole of `text`: the whole match
// and its groups. (One place builds std::regex, which is slow to compile.)
std::optional<std::vector<std::string>> FullMatch(const std::string& text,
                                                  const std::string& pattern);

// A child process started by the test; killed (SIGKILL) if still running
// when the object dies.
class Child {
 public:
  struct Options {
    std::vector<std::string> args;  // without argv[0]
    std::string cwd;
    std::map<std::string, std::string> env;  // added to the test's environment
    std::string binary;                      // default: the built vireod
  };
  explicit Child(const Options& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit; the wait status, or nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 20s);
  bool Running();
  void Signal(int signal);
  const std::string& stdout_path() const { return stdout_path_; }
  const std::string& stderr_path() const { return stderr_path_; }
  std::string Stdout() const { return ReadFile(stdout_path_); }
  std::string Stderr() const { return ReadFile(stderr_path_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string stdout_path_, stderr_path_;
  TempDir io_dir_;
};

// Runs the built binary to its end; returns {wait status, stdout}.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunToEnd(const Child::Options& options, std::chrono::milliseconds timeout = 20s);

std::string VireodBinary();
std::string SourceDir();

// Polls `condition` every 10 ms until it holds (true) or `timeout` passes
// (false). Every wait in the tests is bounded, so a broken server fails a
// test instead of hanging it.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s);

// A loopback TCP port nothing listens on at the moment.
uint16_t FreePort();
// True once something listens on `port` (any address), by /proc/net/tcp;
// probing by connecting would create connections the tests count.
bool WaitListening(uint16_t port, std::chrono::milliseconds timeout = 10s);
bool IsListening(uint16_t port);

// Blocking loopback client socket, closed when the object dies.
class Client {
 public:
  // Connects to `ip` (IPv4 or IPv6) from `source` (any address when null).
  explicit Client(uint16_t port, const char* ip = "127.0.0.1", const char* source = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Send(std::string_view bytes);
  // Everything until the server closes (or the timeout passes).
  std::string ReadToEnd(std::chrono::milliseconds timeout = 10s);
  // True when the server has closed the connection within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s);
  // Closes with a reset (SO_LINGER 0).
  void Reset();
  void Close();

 private:
  int fd_ = -1;
};

// One request on a new connection: the bytes the server sends back.
std::string Exchange(uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout = 10s);

// Entries of a log file: "<ident> [<stamp> <type>] <message>".
struct LogEntry {
  std::string ident, stamp, type, message;
};
std::vector<LogEntry> ReadLog(const std::string& path);
std::vector<std::string> LogMessages(const std::string& path);
// Count of entries with exactly this message.
size_t CountLog(const std::string& path, std::string_view message);
// Waits until `predicate` holds for the log's entries.
bool WaitForLog(const std::string& path,
                const std::function<bool(const std::vector<LogEntry>&)>& predicate,
                std::chrono::milliseconds timeout = 10s);
bool WaitForLogMessage(const std::string& path, std::string_view message,
                       std::chrono::milliseconds timeout = 10s);

// An HTTP response as curl(1) received it.
struct Http {
  int status = 0;                              // 0: no response
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  int connects = 0;  // new connections curl made for the last response
};
// Runs curl with `arguments` (URLs in single quotes); the last response.
Http Curl(const std::string& arguments);
// Sends `request` as it is on `client` and reads one response (its body by
// Content-Length, or to the end of the stream); status 0 when none came
// within the timeout. The connection stays open for the next request.
Http SendHttp(Client& client, std::string_view request, std::chrono::milliseconds timeout = 10s);

// GET /metrics on 127.0.0.1:`port`, read by the Prometheus client
// library's own text parser: "name{label=value,...}" (labels sorted) to the
// sample's value. Empty when the page does not parse.
std::map<std::string, double> ScrapeMetrics(uint16_t port);

// Open descriptors and threads of a process, from /proc.
size_t CountFds(pid_t pid);
size_t CountThreads(pid_t pid);
// The thread count once threads have stopped coming and going (a detached
// thread lingers a moment after its work; sanitizer runtimes add threads of
// their own, so tests compare with this rather than a fixed number).
size_t SettledThreads(pid_t pid);
long RssKiB(pid_t pid);

// A configuration file with a Daemon section bound to 127.0.0.1 at `port`
// plus `extra` lines (more Daemon keys first, then sections).
std::string DaemonConfig(uint16_t port, std::string_view daemon_keys = "",
                         std::string_view sections = "");

// A running vireod with its own directory, configuration file and log.
class Server {
 public:
  // Starts `vireod -c <dir>/vireod.conf <args...> -r` in its own directory
  // and waits until it listens on `port` and the host has logged "Running".
  Server(std::string config, uint16_t port, std::vector<std::string> args = {},
         std::map<std::string, std::string> env = {});
  // Stops it with SIGTERM and expects a clean exit.
  ~Server();
  const TempDir& dir() const { return dir_; }
  std::string LogPath() const { return dir_.File("vireod.log"); }
  std::string ConfigPath() const { return dir_.File("vireod.conf"); }
  uint16_t port() const { return port_; }
  Child& child() { return *child_; }
  bool started() const { return started_; }
  // SIGTERM and wait: the wait status.
  std::optional<int> Stop(int signal = 15);

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<Child> child_;
  bool started_ = false;
  bool stopped_ = false;
};

// Client threads that run until `stop` is set. On every way out of a test,
// a failed assertion included, they are told to stop and joined: the test
// then ends with its server stopped instead of in std::terminate.
class StoppingThreads {
 public:
  explicit StoppingThreads(std::atomic<bool>& stop) : stop_(stop) {}
  ~StoppingThreads() { Join(); }
  StoppingThreads(const StoppingThreads&) = delete;
  StoppingThreads& operator=(const StoppingThreads&) = delete;
  template <class Body>
  void Add(Body body) {
    threads_.emplace_back(std::move(body));
  }
  void Join() {
    stop_ = true;
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  std::atomic<bool>& stop_;
  std::vector<std::thread> threads_;
};

}  // namespace vireod::testing
