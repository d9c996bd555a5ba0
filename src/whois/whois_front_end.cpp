#include "whois/whois_front_end.h"

#include "whois/replies.h"

namespace vireod {

WhoisFrontEnd::WhoisFrontEnd(WhoisFrontEndOptions options, Logger& logger, Queries& query,
                             ClientEvents& events)
    : options_(std::move(options)),
      logger_(logger),
      query_(query),
      events_(events),
      replies_(options_.disclaimer) {}

void WhoisFrontEnd::BeforeBind(const Binding&) {
  if (options_.log_level < 1) return;
  // Every call lists the whole binding list, not only the entry being bound.
  logger_.Info("Bind interfaces:");
  for (const Binding& binding : options_.bindings) logger_.Info(BindingText(binding));
}

void WhoisFrontEnd::AfterBind() {
  if (options_.log_level >= 1) logger_.Info("Start listen");
}

void WhoisFrontEnd::Connected(const ClientInfo& client) {
  // The server's port, not the client's: which service the client reached.
  std::string entry;
  entry.reserve(64);  // the longest: "Client connected [" + 39 + "]:65535"
  entry = "Client connected ";
  client.address.AppendWithPort(entry, client.server_port);
  logger_.Debug(entry);
}

void WhoisFrontEnd::Ended(const ClientInfo&, std::string_view reason) { logger_.Error(reason); }

Reply WhoisFrontEnd::Answer(std::string_view line) {
  PendingLookup pending;
  if (std::optional<LookupResult> lookup = query_.StartWhois(line, &pending))
    return {replies_.Reply(*lookup), {}};
  return {{},
          [this, pending = std::move(pending)] { return replies_.Reply(query_.Finish(pending)); }};
}

}  // namespace vireod
