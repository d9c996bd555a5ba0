#include "service/whois_service.h"

#include "config/command_line.h"
#include "lookup/lookup_key.h"
#include "lookup/reply.h"

namespace vireod {

WhoisService::WhoisService(EventLog& log, std::vector<std::string> args, std::ostream& out)
    : args_(std::move(args)), out_(out), logger_(log, "vireod") {}

WhoisService::~WhoisService() {
  // Lookups still queued give the database up at once: the stop waits for
  // no more than the calls already under way.
  if (finder_) finder_->Shutdown();
  listener_.reset();
  logger_.log().Close();
}

bool WhoisService::Start() {
  try {
    if (RunStartSequence()) return true;
  } catch (...) {
    // An error that escapes the start (say, a configuration path that is a
    // directory: it passes the access tests and then cannot be read) would
    // leave a process that neither serves nor exits. Stop as for a missing file.
  }
  Stop();
  return false;
}

bool WhoisService::RunStartSequence() {
  if (!ParseCommandLine(args_, settings_, out_)) return false;
  logger_.log().Open();
  if (settings_.log_level >= 1) logger_.Info("Start");
  std::string error;
  if (!LoadDaemonSection(settings_, &error)) return false;

  finder_.emplace(settings_, logger_);
  if (!finder_->ConnectDatabase()) return false;

  try {
    clients_ = std::make_unique<ClientTable>(
        ClientTable::Limits{static_cast<size_t>(settings_.max_connections_per_ip),
                            static_cast<size_t>(settings_.rate_limit)});
    listener_ = std::make_unique<WhoisListener>(MakeListenerOptions(), *clients_, *this);
    listener_->Activate();
  } catch (...) {
    // The error's own text is not logged; the bind entries already show
    // which binding failed.
    if (settings_.log_level >= 3) logger_.Error("Fail to bind socket");
    return false;
  }
  return true;
}

ListenerOptions WhoisService::MakeListenerOptions() const {
  ListenerOptions options;
  options.bindings = settings_.bindings;
  options.listen_queue = settings_.listen_queue;
  options.timeout = std::chrono::seconds(settings_.timeout);
  options.max_connections = static_cast<size_t>(settings_.max_connections);
  // One lookup thread per database connection, so that a lookup never waits
  // for a connection; without the database, two read a changed file.
  options.lookup_threads =
      settings_.use_mysql ? static_cast<size_t>(settings_.mysql_connections) : 2;
  return options;
}

void WhoisService::Stop() {
  try {
    if (settings_.log_level >= 1) logger_.Info("Stop");
  } catch (...) {
    // A log that cannot be opened must not keep the service from stopping.
  }
  // The listener goes down while the log is still open: the connections it
  // ends report through the log.
  if (finder_) finder_->Shutdown();
  listener_.reset();
  logger_.log().Close();
}

void WhoisService::BeforeBind(const Binding&) {
  if (settings_.log_level < 1) return;
  // Every call lists the whole binding list, not only the entry being bound.
  logger_.Info("Bind interfaces:");
  for (const Binding& binding : settings_.bindings) logger_.Info(BindingText(binding));
}

void WhoisService::AfterBind() {
  if (settings_.log_level >= 1) logger_.Info("Start listen");
}

void WhoisService::Connected(const ClientInfo& client) {
  // The server's port, not the client's: which service the client reached.
  logger_.Debug("Client connected " + client.address.WithPort(client.server_port));
}

void WhoisService::Ended(const ClientInfo&, std::string_view reason) { logger_.Error(reason); }

void WhoisService::Refused(Refusal refusal, const IpAddress& address, bool first_in_a_minute) {
  if (!first_in_a_minute || settings_.log_level < 2) return;
  switch (refusal) {
    case Refusal::kTooManyConnections:
      logger_.Warning("Too many connections from " + address.ToString());
      break;
    case Refusal::kRateLimited:
      logger_.Warning("Rate limit exceeded for " + address.ToString());
      break;
    case Refusal::kServerFull:
      break;
  }
}

std::string WhoisService::Reply(const LookupResult& lookup) {
  if (lookup.record) return ComposeReply(*lookup.record);
  return std::string(lookup.database_failed ? kServiceUnavailable : kNotFound);
}

std::optional<std::string> WhoisService::TryLookup(std::string_view line, std::string* pending) {
  std::string key = MakeLookupKey(line);
  // Appended, not formatted: the key is client text and may hold NUL bytes.
  logger_.Debug("Requested domain " + key);
  LookupResult lookup;
  if (finder_->TryFind(key, &lookup)) return Reply(lookup);
  *pending = std::move(key);
  return std::nullopt;
}

// On a lookup thread: the request was logged when it arrived.
std::string WhoisService::Lookup(const std::string& key) { return Reply(finder_->Find(key)); }

}  // namespace vireod
