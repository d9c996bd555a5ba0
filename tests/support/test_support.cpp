/*
 * Gives the tests what they need to run the daemon as a real process and watch it from outside.
 * Server writes a config into a temporary directory, starts a Child on it and waits for both the
 * listening port and the log entry that reports it running; its destructor stops the process and
 * checks the exit. Client, Curl and SendHttp talk to it over TCP, ReadLog and its companions parse
 * its log, and the counters read /proc. Waiting is done by polling against a steady clock
 * deadline, so a change of the system time does not matter.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace vireod::testing {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string VireodBinary() { return VIREOD_BINARY; }
std::string SourceDir() { return VIREOD_SOURCE_DIR; }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vireod-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
  // mkdtemp makes the directory with mode 0700; this lets processes of other users enter and read
  // it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A missing file reads as an empty string, which lets callers poll a log before it has been
// created.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The pattern must cover the whole text. Element 0 is that text and the groups follow: "ab-12"
// against (\w+)-(\d+) gives "ab-12", "ab", "12". A group that took no part is an empty string.
std::optional<std::vector<std::string>> FullMatch(const std::string& text,
                                                  const std::string& pattern) {
  std::smatch match;
  if (!std::regex_match(text, match, std::regex(pattern))) return std::nullopt;
  return std::vector<std::string>(match.begin(), match.end());
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Standard output and error go to files, not pipes, so the child cannot block on a full pipe and
// its output can be read while it still runs.
Child::Child(const Options& options) {
  stdout_path_ = io_dir_.File("stdout");
  stderr_path_ = io_dir_.File("stderr");
  const std::string binary = options.binary.empty() ? VireodBinary() : options.binary;

  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_strings, which must not change before the spawn; env_strings and
  // envp work the same way.
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) env_map[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The map holds one value per name, so an option replaces an inherited variable and does not add
  // a second entry.
  for (const auto& [k, v] : options.env) env_map[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env_map) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The actions run in the order they were added, so the output files are open before the
  // directory changes.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // The child starts with no signal blocked, whatever the test runner does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int error = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself and need not set errno.
  if (error != 0) throw std::runtime_error("posix_spawn failed: " + std::string(strerror(error)));
}

// Kills a child that is still running and collects it, so that neither a process nor a zombie
// outlives the test.
Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
}

// Returns the raw waitpid status, to be taken apart with WIFEXITED and its like. The status is
// handed out once: after that, or once Running has noticed the exit, the result is nullopt, the
// same as for a timeout.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  if (reaped_) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status;
    // WNOHANG returns 0 while the child runs. The deadline is checked after this, so even a zero
    // timeout looks once.
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool Child::Running() {
  if (reaped_) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

void Child::Signal(int signal) {
  // After the child has been collected, its pid may belong to another process, so no signal is
  // sent.
  if (!reaped_) kill(pid_, signal);
}

RunResult RunToEnd(const Child::Options& options, std::chrono::milliseconds timeout) {
  Child child(options);
  RunResult result;
  auto status = child.Wait(timeout);
  // -1 stands for a timeout. The child is then still running; its output so far is read and its
  // destructor kills it.
  result.status = status.value_or(-1);
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

// Binds to port 0, for which the kernel picks a free port, and reads the number back. The socket
// is closed again, so the port is not reserved for the caller.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Looks in the kernel's socket table and does not connect, so the server never sees a connection
// from the probe. The table lists IPv4 sockets only.
bool IsListening(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "0A") return true;
  }
  return false;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the condition runs at least once and an already true one
    // returns without a sleep.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool WaitListening(uint16_t port, std::chrono::milliseconds timeout) {
  return WaitUntil([port] { return IsListening(port); }, timeout);
}

// A colon in ip selects IPv6; source is used for IPv4 only. A failed connect does not throw but
// leaves fd_ at -1, which the other methods take as closed.
Client::Client(uint16_t port, const char* ip, const char* source) {
  sockaddr_storage address{};
  socklen_t length;
  const bool v6 = std::strchr(ip, ':') != nullptr;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &a->sin6_addr);
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip, &a->sin_addr);
    length = sizeof *a;
  }
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr && !v6) {
    // The port is picked at connect time, so thousands of connections from
    // one source address do not run out of ports at bind time.
    const int one = 1;
    setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

Client::~Client() { Close(); }

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void Client::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error, where SIGPIPE would end the test program. An error ends the
    // sending silently.
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// End of stream, an error and the timeout all return what has arrived so far, so the result alone
// does not tell whether the peer closed; WaitClosed answers that.
std::string Client::ReadToEnd(std::chrono::milliseconds timeout) {
  std::string data;
  const auto deadline = Clock::now() + timeout;
  char buffer[65536];
  while (fd_ >= 0) {
    // Worked out anew in each round, so a peer that sends a byte now and then cannot stretch the
    // timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

// Reads and discards data until the peer closes. A reset counts as closed too, but a client whose
// own socket is already closed gives false.
bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  while (fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
  return false;
}

void Client::Reset() {
  // Lingering for zero seconds makes close send a reset and drop unsent data, where a plain close
  // would end the connection in order.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

std::string Exchange(uint16_t port, std::string_view request, std::chrono::milliseconds timeout) {
  Client client(port);
  if (!client.connected()) return "<connect failed>";
  client.Send(request);
  return client.ReadToEnd(timeout);
}

// Splits lines of the form "ident [stamp type] message". A line without that bracket pair is kept
// whole as the message, with the other fields empty.
std::vector<LogEntry> ReadLog(const std::string& path) {
  std::vector<LogEntry> entries;
  const std::string text = ReadFile(path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) break;  // an entry is only complete with its LF
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    LogEntry entry;
    const size_t open = line.find(" [");
    // The search starts at the opening bracket, so a "] " earlier in the line cannot be taken for
    // its end.
    const size_t close = line.find("] ", open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) {
      entry.message = line;
      entries.push_back(entry);
      continue;
    }
    entry.ident = line.substr(0, open);
    const std::string inside = line.substr(open + 2, close - open - 2);  // stamp + ' ' + type
    // The stamp is 23 characters and a space follows, so the type starts at 24: 28 characters
    // inside the brackets leave a type of 4. The size check keeps substr from throwing on a
    // shorter text.
    entry.stamp = inside.substr(0, 23);
    entry.type = inside.size() > 24 ? inside.substr(24) : "";
    entry.message = line.substr(close + 2);
    entries.push_back(entry);
  }
  return entries;
}

std::vector<std::string> LogMessages(const std::string& path) {
  std::vector<std::string> messages;
  for (const LogEntry& e : ReadLog(path)) messages.push_back(e.message);
  return messages;
}

size_t CountLog(const std::string& path, std::string_view message) {
  size_t count = 0;
  // The comparison adds 1 or 0; the whole message must be equal, not just a part.
  for (const LogEntry& e : ReadLog(path)) count += e.message == message;
  return count;
}

bool WaitForLog(const std::string& path,
                const std::function<bool(const std::vector<LogEntry>&)>& predicate,
                std::chrono::milliseconds timeout) {
  // Each poll reads the log again from its start, so the predicate gets all entries so far and not
  // just the new ones.
  return WaitUntil([&] { return predicate(ReadLog(path)); }, timeout);
}

bool WaitForLogMessage(const std::string& path, std::string_view message,
                       std::chrono::milliseconds timeout) {
  return WaitForLog(
      path,
      [&](const std::vector<LogEntry>& entries) {
        for (const LogEntry& e : entries)
          if (e.message == message) return true;
        return false;
      },
      timeout);
}

// The arguments reach the shell as they are, so callers must quote URLs and headers themselves. -i
// puts the response head into the output, and -w adds a last line with the number of connections
// made.
Http Curl(const std::string& arguments) {
  const std::string command = "curl -s -i -w '\\n%{num_connects}' " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  pclose(pipe);
  Http http;
  // The count follows the last newline, even when the body itself contains newlines or ends in
  // one.
  const size_t last = text.rfind('\n');
  if (last == std::string::npos) return http;
  http.connects = std::atoi(text.c_str() + last + 1);
  text.resize(last);
  // With several URLs curl prints every response; take the last one.
  const size_t start = text.rfind("HTTP/1.1 ");
  if (start == std::string::npos) return http;
  const size_t end_of_head = text.find("\r\n\r\n", start);
  std::istringstream head(text.substr(start, end_of_head - start));
  std::string line;
  std::getline(head, line);
  // "HTTP/1.1 " has 9 characters, so the status code starts at 9.
  http.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case, so tests look them up as "content-type". When a header is
    // repeated, the last value stays.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r')) value.pop_back();
    http.headers[name] = value;
  }
  http.body = end_of_head == std::string::npos ? "" : text.substr(end_of_head + 4);
  return http;
}

// Reads one response and leaves the connection open, so a test can send several requests over one
// Client. On a timeout the body stays empty, though status and headers are set if the head had
// arrived.
Http SendHttp(Client& client, std::string_view request, std::chrono::milliseconds timeout) {
  client.Send(request);
  Http http;
  std::string data;
  const auto deadline = Clock::now() + timeout;
  size_t head_end = std::string::npos, wanted = std::string::npos;
  char buffer[65536];
  while (client.fd() >= 0) {
    // The 4 is the blank line after the head: with head_end 100 and a length of 20, the response
    // is complete at 124 bytes.
    if (head_end != std::string::npos && wanted != std::string::npos &&
        data.size() >= head_end + 4 + wanted)
      break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return http;
    pollfd p{client.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return http;
    const ssize_t n = recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
    // The head is parsed once, as soon as its blank line is there; searching all of data finds it
    // even when it is split between two reads.
    if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::istringstream head(data.substr(0, head_end));
      std::string line;
      std::getline(head, line);
      if (line.rfind("HTTP/1.", 0) == 0) http.status = std::atoi(line.c_str() + 9);
      while (std::getline(head, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        while (!value.empty() && value.back() == '\r') value.pop_back();
        http.headers[name] = value;
      }
      // A response to HEAD announces a length it does not send; 204 and 304
      // have no body.
      if (request.starts_with("HEAD ") || http.status == 204 || http.status == 304) {
        wanted = 0;
      } else if (http.headers.contains("content-length")) {
        // Without a length wanted stays npos, and the loop reads until the peer closes.
        wanted = std::stoul(http.headers["content-length"]);
      }
    }
  }
  if (head_end != std::string::npos) http.body = data.substr(head_end + 4);
  // Bytes after the announced length are already taken from the socket and are lost to the next
  // call, so send one request at a time.
  if (wanted != std::string::npos && http.body.size() > wanted) http.body.resize(wanted);
  return http;
}

// Has the Prometheus client's own parser read the page, so output it rejects gives an empty map.
// Keys look like name{a=1,b=2}, with the labels sorted and no quotes; a sample without labels is
// name{}.
std::map<std::string, double> ScrapeMetrics(uint16_t port) {
  const std::string command =
      "curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port) +
      "/metrics | /usr/bin/python3 -c '"
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as parse\n"
      "for family in parse(sys.stdin.read()):\n"
      "  for s in family.samples:\n"
      "    labels = \",\".join(k + \"=\" + v for k, v in sorted(s.labels.items()))\n"
      "    print(s.name + \"{\" + labels + \"} \" + repr(s.value))\n"
      "'";
  FILE* pipe = popen(command.c_str(), "r");
  std::map<std::string, double> samples;
  if (pipe == nullptr) return samples;
  char line[512];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    // Label values may contain spaces, the number does not, so the last space divides them.
    const size_t space = text.rfind(' ');
    if (space == std::string::npos) continue;
    samples[text.substr(0, space)] = std::atof(text.c_str() + space + 1);
  }
  if (pclose(pipe) != 0) samples.clear();
  return samples;
}

// Names with a leading dot, such as . and .., are left out. A process that is gone counts as 0.
static size_t CountDirEntries(const std::string& path) {
  size_t count = 0;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return 0;
  while (dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

size_t CountFds(pid_t pid) { return CountDirEntries("/proc/" + std::to_string(pid) + "/fd"); }
size_t CountThreads(pid_t pid) { return CountDirEntries("/proc/" + std::to_string(pid) + "/task"); }

// Waits until 30 readings in a row, 10 ms apart, agree with the one before, which is about 300 ms
// of quiet. A change starts the count again, and there is no upper limit on the wait.
size_t SettledThreads(pid_t pid) {
  size_t last = CountThreads(pid);
  for (int stable = 0; stable < 30;) {
    std::this_thread::sleep_for(10ms);
    const size_t now = CountThreads(pid);
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

// stol skips the blanks after "VmRSS:" and stops before the unit. The result is -1 when the
// process is gone or has no such line.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::string DaemonConfig(uint16_t port, std::string_view daemon_keys, std::string_view sections) {
  std::string config = "[Daemon]\nBind = 127.0.0.1\nPort = " + std::to_string(port) + "\n";
  // These keys follow the [Daemon] header directly and so belong to it. The newline added below
  // keeps the first section header from joining the last key's line.
  config += daemon_keys;
  if (!config.empty() && config.back() != '\n') config += '\n';
  config += sections;
  return config;
}

Server::Server(std::string config, uint16_t port, std::vector<std::string> args,
               std::map<std::string, std::string> env)
    : port_(port) {
  WriteFile(ConfigPath(), config);
  Child::Options options;
  options.args = {"-c", ConfigPath()};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // Comes after the caller's arguments, so a test can add options but the daemon is still told to
  // run.
  options.args.push_back("-r");
  options.cwd = dir_.path();
  options.env = std::move(env);
  child_ = std::make_unique<Child>(options);
  // The host reports "Running" after the module's start returns, which can
  // be after the first client is already served: tests that read the log
  // in order need that entry written first.
  started_ = WaitListening(port_, 20s) &&
             WaitForLogMessage(LogPath(), "Daemon Whois current status: Running", 20s);
  // Records a failure and goes on, since a constructor cannot use gtest's fatal assertions;
  // started_ keeps the result.
  if (!started_) {
    ADD_FAILURE() << "vireod did not start (listening on " << port_
                  << ", \"Running\" logged)\nlog:\n"
                  << ReadFile(LogPath()) << "\nstderr:\n"
                  << child_->Stderr();
  }
}

std::optional<int> Server::Stop(int signal) {
  // Set first, so the destructor neither stops the process again nor judges its exit: a test that
  // calls Stop checks the status itself.
  stopped_ = true;
  child_->Signal(signal);
  return child_->Wait(30s);
}

Server::~Server() {
  if (!stopped_) {
    const auto status = Stop();
    // An exit by signal, a nonzero code and no exit within 30 s all fail the test. In the last
    // case child_ kills the process when it is destroyed.
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
      ADD_FAILURE() << "vireod did not exit cleanly (status " << status.value_or(-1) << ")";
  }
  // What the service said is what explains a failure that only shows up once.
  if (::testing::Test::HasFailure())
    std::cerr << "vireod log:\n"
              << ReadFile(LogPath()) << "\nvireod stderr:\n"
              << child_->Stderr() << "\n";
}

}  // namespace vireod::testing
