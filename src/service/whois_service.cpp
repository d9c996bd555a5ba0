#include "service/whois_service.h"

#include "config/command_line.h"
#include "lookup/lookup_key.h"
#include "lookup/reply.h"

namespace vireod {

WhoisService::WhoisService(EventLog& log, std::vector<std::string> args, std::ostream& out)
    : args_(std::move(args)), out_(out), logger_(log, "vireod") {}

WhoisService::~WhoisService() {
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
    listener_ = std::make_unique<WhoisListener>(settings_.bindings, settings_.listen_queue, *this);
    listener_->Activate();
  } catch (...) {
    // The error's own text is not logged; the bind entries already show
    // which binding failed.
    if (settings_.log_level >= 3) logger_.Error("Fail to bind socket");
    return false;
  }
  return true;
}

void WhoisService::Stop() {
  try {
    if (settings_.log_level >= 1) logger_.Info("Stop");
  } catch (...) {
    // A log that cannot be opened must not keep the service from stopping.
  }
  // The listener goes down while the log is still open: the connections it
  // ends report through the log.
  listener_.reset();
  logger_.log().Close();
}

void WhoisService::BeforeBind(const Binding&) {
  if (settings_.log_level < 1) return;
  // Every call lists the whole binding list, not only the entry being bound.
  logger_.Info("Bind interfaces:");
  for (const Binding& binding : settings_.bindings)
    logger_.Info(binding.ip + ":" + std::to_string(binding.port));
}

void WhoisService::AfterBind() {
  if (settings_.log_level >= 1) logger_.Info("Start listen");
}

void WhoisService::Connected(const ClientInfo& client) {
  // The server's port, not the client's: which service the client reached.
  logger_.Debug("Client connected " + client.address + ":" + std::to_string(client.server_port));
}

void WhoisService::Ended(const ClientInfo&, std::string_view reason) { logger_.Error(reason); }

std::string WhoisService::Lookup(std::string_view line) {
  const std::string key = MakeLookupKey(line);
  // Appended, not formatted: the key is client text and may hold NUL bytes.
  logger_.Debug("Requested domain " + key);
  const std::optional<Record> record = finder_->Find(key);
  return record ? ComposeReply(*record) : std::string(kNotFound);
}

}  // namespace vireod
