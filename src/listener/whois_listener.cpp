#include "listener/whois_listener.h"

#include <errno.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>

#include "common/errno_text.h"
#include "listener/errors.h"

namespace vireod {
namespace {

size_t UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// Connections that fit beside the descriptors the process needs otherwise.
size_t DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return limit.rlim_cur > kReservedDescriptors ? limit.rlim_cur - kReservedDescriptors : 1;
}

// The address to bind: an empty text means every IPv4 address.
std::optional<IpAddress> BindAddress(const std::string& text) {
  if (text.empty()) return IpAddress::V4(INADDR_ANY);
  return IpAddress::Parse(text);
}

}  // namespace

std::string BindingText(const Binding& binding) {
  const std::optional<IpAddress> address = IpAddress::Parse(binding.ip);
  std::string text = binding.ip;
  if (address && !address->is_v4()) {
    // As configured, with one pair of brackets whether or not it had them.
    if (text.starts_with('[')) text = text.substr(1, text.size() - 2);
    text = "[" + text + "]";
  }
  return text + ":" + std::to_string(binding.port);
}

WhoisListener::WhoisListener(ListenerOptions options, ClientTable& clients,
                             ListenerHandler& handler)
    : options_(std::move(options)), handler_(handler) {
  const size_t limit = DescriptorLimit();
  context_.handler = &handler_;
  context_.clients = &clients;
  context_.open_connections = &open_connections_;
  context_.max_connections =
      options_.max_connections == 0 ? limit : std::min(options_.max_connections, limit);
  context_.timeout = options_.timeout;
  context_.proxy_protocol = options_.proxy_protocol;
  context_.trusted_proxies = options_.trusted_proxies;
}

WhoisListener::~WhoisListener() { Deactivate(); }

void WhoisListener::Activate() {
  try {
    for (const Binding& binding : options_.bindings) {
      auto listening = std::make_unique<ListeningSocket>();
      listening->binding = binding;
      const std::optional<IpAddress> address = BindAddress(binding.ip);
      const int family = address && !address->is_v4() ? AF_INET6 : AF_INET;
      listening->socket.Reset(socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!listening->socket)
        throw BindError("cannot open a socket for " + BindingText(binding) + ": " +
                        ErrnoText(errno));
      const int fd = listening->socket.Get();
      listening_.push_back(std::move(listening));
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      // "::" is every IPv6 address only; IPv4 clients go to IPv4 bindings.
      if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      handler_.BeforeBind(binding);
      // A host name or a malformed address fails the bind: it must not
      // silently expose the service on every interface.
      if (!address)
        throw BindError("cannot bind " + BindingText(binding) + ": not an IPv4 or IPv6 address");
      sockaddr_storage socket_address{};
      const socklen_t length = address->ToSockaddr(binding.port, &socket_address);
      if (bind(fd, reinterpret_cast<sockaddr*>(&socket_address), length) != 0)
        throw BindError("cannot bind " + BindingText(binding) + ": " + ErrnoText(errno));
    }
    handler_.AfterBind();
    for (auto& listening : listening_)
      if (listen(listening->socket.Get(), options_.listen_queue) != 0)
        throw BindError("cannot listen on " + BindingText(listening->binding) + ": " +
                        ErrnoText(errno));

    lookups_ = std::make_unique<ThreadPool>(std::max<size_t>(1, options_.lookup_threads));
    context_.lookups = lookups_.get();
    std::vector<ListeningSocket*> listening;
    for (auto& l : listening_) listening.push_back(l.get());
    const size_t loops = options_.event_loops == 0 ? UsableCpus() : options_.event_loops;
    for (size_t i = 0; i < loops; ++i)
      loops_.push_back(std::make_unique<ConnectionLoop>(context_, listening));
    for (auto& loop : loops_) loop->Start();
    active_ = true;
  } catch (...) {
    Deactivate();
    throw;
  }
}

void WhoisListener::Deactivate() {
  active_ = false;
  for (auto& loop : loops_) loop->Stop();
  // The loops wait for the lookups they started; the pool goes after them.
  loops_.clear();
  lookups_.reset();
  context_.lookups = nullptr;
  listening_.clear();
}

}  // namespace vireod
