/*
 * Turns the binding list into listening sockets shared by a set of event loops. Activation binds
 * every entry before listening on any, then builds and starts the loops. Teardown runs in reverse
 * and also cleans up a failed activation.
 */
#include "listener/whois_listener.h"

#include "net/listening_socket.h"
#include "net/system_limits.h"

namespace vireod {

// slots_ is sized from options_, which is declared earlier and so already initialised, not from
// the moved-from parameter.
WhoisListener::WhoisListener(ListenerOptions options, ClientTable& clients, ThreadPool& lookups,
                             ListenerHandler& handler)
    : options_(std::move(options)), handler_(handler), slots_(options_.limits.max_connections) {
  context_.handler = &handler_;
  context_.clients = &clients;
  context_.lookups = &lookups;
  context_.slots = &slots_;
  context_.limits = options_.limits;
  context_.rate_limited_reply = options_.rate_limited_reply;
}

WhoisListener::~WhoisListener() { Deactivate(); }

void WhoisListener::Activate() {
  try {
    for (const Binding& binding : options_.bindings) {
      auto listening = std::make_unique<ListeningSocket>();
      listening->binding = binding;
      ListeningSocket& entry = *listening;
      listening_.push_back(std::move(listening));
      entry.socket = BindSocket(binding, [&] { handler_.BeforeBind(binding); });
    }
    handler_.AfterBind();
    for (auto& listening : listening_)
      Listen(listening->socket, listening->binding, options_.listen_queue);

    std::vector<ListeningSocket*> listening;
    // With two bindings and event_loops 4, four loops each get the same two pointers, into heap
    // entries that listening_ owns.
    for (auto& l : listening_) listening.push_back(l.get());
    const size_t loops = options_.event_loops == 0 ? UsableCpus() : options_.event_loops;
    for (size_t i = 0; i < loops; ++i)
      loops_.push_back(std::make_unique<ConnectionLoop>(context_, listening));
    // Started only once all are built, so a throw while building finds none running.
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
  // The loops wait for the lookups they started.
  loops_.clear();
  // Last, because the loops were given raw pointers to these entries.
  listening_.clear();
}

}  // namespace vireod
