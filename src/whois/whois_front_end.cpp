#include "whois/whois_front_end.h"

#include "lookup/lookup_key.h"
#include "query/query_access.h"
#include "whois/replies.h"

namespace vireod {
namespace {

// A query's note: its access-log line in the making.
struct AccessNote final : QueryNote {
  QueryAccess access;
};

}  // namespace

WhoisFrontEnd::WhoisFrontEnd(WhoisFrontEndOptions options, Logger& logger, Queries& query,
                             ClientEvents& events, const AccessLog* access_log)
    : options_(std::move(options)),
      logger_(logger),
      query_(query),
      events_(events),
      access_log_(access_log),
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
  std::unique_ptr<AccessNote> note =
      access_log_ != nullptr ? std::make_unique<AccessNote>() : nullptr;
  PendingLookup pending;
  std::optional<LookupResult> lookup = query_.StartWhois(line, &pending);
  if (lookup) {
    Reply reply{replies_.Reply(*lookup), {}, nullptr};
    if (note) {
      note->access.key = std::move(pending.key);
      note->access.Found(*lookup);
    }
    reply.note = std::move(note);
    return reply;
  }
  // The note stays with the connection while the lookup fills it in.
  QueryAccess* access = nullptr;
  if (note) {
    note->access.key = pending.key;
    access = &note->access;
  }
  return {{},
          [this, pending = std::move(pending), access] {
            LookupResult found = query_.Finish(pending);
            ReplyText reply = replies_.Reply(found);
            if (access != nullptr) access->Found(found);
            return reply;
          },
          std::move(note)};
}

std::unique_ptr<QueryNote> WhoisFrontEnd::RateLimited(const ClientInfo& client,
                                                      std::string_view line,
                                                      bool first_in_a_minute) {
  events_.Refused(Protocol::kWhois, Refusal::kRateLimited, client, first_in_a_minute);
  if (access_log_ == nullptr) return nullptr;
  auto note = std::make_unique<AccessNote>();
  // The key it would have been looked up by.
  note->access.key = MakeLookupKey(line);
  note->access.outcome = AccessOutcome::kRateLimited;
  return note;
}

void WhoisFrontEnd::Done(const ClientInfo& client, std::unique_ptr<QueryNote> note, size_t sent) {
  if (access_log_ == nullptr || !note) return;
  static_cast<const AccessNote&>(*note).access.Write(*access_log_, AccessProtocol::kWhois,
                                                     client.address, client.port, 0, sent);
}

void WhoisFrontEnd::Rejected(const ClientInfo& client, std::string_view) {
  if (access_log_ == nullptr) return;
  AccessEntry entry;
  entry.protocol = AccessProtocol::kWhois;
  entry.client = client.address;
  entry.port = client.port;
  entry.outcome = AccessOutcome::kBadRequest;
  access_log_->Write(entry);
}

}  // namespace vireod
