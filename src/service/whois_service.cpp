#include "service/whois_service.h"

#include <unistd.h>

#include <cstdlib>

#include "common/program_name.h"
#include "config/command_line.h"
#include "net/bind_error.h"
#include "whois/replies.h"

namespace vireod {
namespace {

// For the test suite only: a table of a few dozen entries shows with a few
// hundred connections what a flood of some 65,600 addresses does to the
// table of the default size.
size_t ClientTableCapacity() {
  const char* text = std::getenv("VIREOD_TEST_CLIENT_TABLE_CAPACITY");
  if (text == nullptr || *text == '\0') return ClientTable::kDefaultCapacity;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  return *end == '\0' && value > 0 ? static_cast<size_t>(value) : ClientTable::kDefaultCapacity;
}

}  // namespace

WhoisService::WhoisService(EventLog& log, std::vector<std::string> args, std::ostream& out,
                           std::ostream& err)
    : args_(std::move(args)),
      out_(out),
      err_(err),
      program_(ProgramFileName(args_)),
      logger_(log, "vireod") {}

WhoisService::~WhoisService() {
  // Lookups still queued give the database up at once: the stop waits for
  // no more than the calls already under way.
  if (finder_) finder_->Shutdown();
  metrics_server_.reset();
  rdap_.reset();
  listener_.reset();
  pid_file_.reset();
  access_log_.reset();
  logger_.log().Close();
}

WhoisService::StartResult WhoisService::Start() {
  StartResult result = StartResult::kFailed;
  try {
    result = RunStartSequence();
    if (result == StartResult::kRunning) return result;
  } catch (const std::exception& error) {
    // An error that escapes the start would leave a process that neither
    // serves nor exits. Stop as for a missing file.
    Say(std::string("cannot start: ") + error.what());
  } catch (...) {
    Say("cannot start");
  }
  Stop();
  return result;
}

void WhoisService::Say(const std::string& line) { err_ << program_ << ": " << line << std::endl; }

WhoisService::StartResult WhoisService::RunStartSequence() {
  std::string error;
  if (!ParseCommandLine(args_, settings_, out_, &error)) {
    if (error.empty()) return StartResult::kUsage;  // -h
    Say(error);
    return StartResult::kFailed;
  }
  logger_.log().Open();
  if (settings_.log_level >= 1) logger_.Info("Start");
  std::vector<ConfigProblem> problems;
  const bool loaded = LoadDaemonSection(settings_, &error, &problems);
  for (const ConfigProblem& problem : problems) Say(ProblemText(settings_.config_path, problem));
  if (!loaded) {
    // Without a reason of its own, an error among the problems said why.
    if (!error.empty()) Say("cannot read " + settings_.config_path + ": " + error);
    return StartResult::kFailed;
  }
  if (!OpenAccessLog()) return StartResult::kFailed;

  finder_.emplace(settings_, logger_);
  if (!finder_->ConnectDatabase(&error)) {
    // With several servers, the reasons name each one.
    Say((settings_.mysql_hosts.size() > 1 ? std::string("cannot connect to any database server")
                                          : "cannot connect to database " + settings_.mysql_host) +
        " as user " + settings_.mysql_user + ": " + error);
    return StartResult::kFailed;
  }
  finder_->LoadFile();

  try {
    clients_ = std::make_unique<ClientTable>(
        ClientTable::Limits{static_cast<size_t>(settings_.max_connections_per_ip),
                            static_cast<size_t>(settings_.rate_limit)},
        ClientTableCapacity());
    // One lookup thread per database connection, so that a lookup never
    // waits for a connection; without the database, two read a changed file.
    lookups_ = std::make_unique<ThreadPool>(
        settings_.use_mysql ? static_cast<size_t>(settings_.mysql_connections) : 2);
    query_.emplace(*finder_, metrics_, logger_,
                   RedactionPolicy{settings_.redact_contacts, settings_.redacted_text,
                                   settings_.redact_email_text},
                   static_cast<size_t>(settings_.rdap_search_limit));
    events_.emplace(metrics_, logger_, settings_.log_level, access_log_.get());
    front_end_.emplace(
        WhoisFrontEndOptions{settings_.bindings, settings_.log_level, settings_.disclaimer},
        logger_, *query_, *events_, access_log_.get());
    listener_ =
        std::make_unique<WhoisListener>(MakeListenerOptions(), *clients_, *lookups_, *front_end_);
    listener_->Activate();
    StartRdapAndMetrics();
  } catch (const std::exception& activation_error) {
    // The error's own text is not logged; the bind entries already show
    // which binding failed. Standard error says why.
    if (settings_.log_level >= 3) logger_.Error("Fail to bind socket");
    const auto* bind_error = dynamic_cast<const BindError*>(&activation_error);
    Say(bind_error != nullptr ? bind_error->Reason()
                              : std::string("cannot listen: ") + activation_error.what());
    return StartResult::kFailed;
  }
  // Last: a PID file names a service that runs. Without it, a log rotation
  // that signals through it would leave entries in the renamed file, so a
  // file that cannot be written fails the start.
  if (!settings_.pid_file.empty()) {
    pid_file_ = PidFile::Create(settings_.pid_file, getpid(), &error);
    if (!pid_file_) {
      Say("cannot write PID file " + settings_.pid_file + ": " + error);
      return StartResult::kFailed;
    }
  }
  return StartResult::kRunning;
}

bool WhoisService::OpenAccessLog() {
  if (settings_.access_log.empty()) return true;
  // One file cannot be both: each locks its own.
  if (AppendFile::AbsolutePath(settings_.access_log) ==
      AppendFile::AbsolutePath(logger_.log().FileName())) {
    Say("cannot open access log " + settings_.access_log + ": it is the event log");
    return false;
  }
  auto log = std::make_unique<AccessLog>(settings_.access_log, settings_.access_log_mask_clients);
  try {
    log->Open();
  } catch (const std::exception& error) {
    Say(std::string("cannot open access log: ") + error.what());
    return false;
  }
  access_log_ = std::move(log);
  return true;
}

std::string WhoisService::Summary() const {
  const auto list = [](const std::vector<Binding>& bindings) {
    std::string text;
    for (const Binding& binding : bindings)
      text += (text.empty() ? "" : ", ") + BindingText(binding);
    return text;
  };
  std::string summary = "WHOIS on " + list(settings_.bindings);
  if (rdap_) summary += "; RDAP on " + list(settings_.rdap_bindings);
  if (metrics_server_)
    summary += "; metrics on " + BindingText({settings_.metrics_bind, settings_.metrics_port});
  return summary;
}

ConnectionLimits WhoisService::Limits(bool proxy_protocol) const {
  ConnectionLimits limits;
  limits.max_connections = static_cast<size_t>(settings_.max_connections);
  limits.timeout = std::chrono::seconds(settings_.timeout);
  limits.request_timeout = std::chrono::seconds(settings_.request_timeout);
  limits.proxy_protocol = proxy_protocol;
  limits.trusted_proxies = settings_.trusted_proxies;
  return limits;
}

ListenerOptions WhoisService::MakeListenerOptions() const {
  ListenerOptions options;
  options.bindings = settings_.bindings;
  options.listen_queue = settings_.listen_queue;
  options.limits = Limits(settings_.proxy_protocol);
  options.rate_limited_reply = kRateLimitExceeded;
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
  metrics_server_.reset();
  rdap_.reset();
  listener_.reset();
  pid_file_.reset();
  access_log_.reset();
  logger_.log().Close();
}

void WhoisService::StartRdapAndMetrics() {
  if (settings_.rdap_port != 0) {
    RdapServerOptions options;
    options.bindings = settings_.rdap_bindings;
    options.listen_queue = settings_.listen_queue;
    options.limits = Limits(settings_.rdap_proxy_protocol);
    options.client_header = settings_.rdap_client_header == "Forwarded"
                                ? ClientHeader::kForwarded
                                : ClientHeader::kXForwardedFor;
    options.certificate_file = settings_.rdap_certificate;
    options.key_file = settings_.rdap_key;
    options.tls_priorities = settings_.rdap_tls_priorities;
    options.cache_bytes = static_cast<size_t>(settings_.rdap_cache_size) << 20;
    options.base_url = settings_.rdap_base_url;
    if (!options.base_url.empty() && options.base_url.back() != '/') options.base_url += '/';
    options.notice = settings_.rdap_notice;
    options.disclaimer = settings_.disclaimer;
    options.port43 = settings_.whois_host;
    options.profile = settings_.rdap_profile;
    options.terms_url = settings_.rdap_terms_url;
    options.search_limit = static_cast<size_t>(settings_.rdap_search_limit);
    options.contact_uri = settings_.redact_contacts
                              ? ContactUri(settings_.redact_email_text).value_or(std::string())
                              : std::string();
    rdap_ = std::make_unique<RdapServer>(std::move(options), *clients_, *lookups_, *query_,
                                         *events_, access_log_.get());
    rdap_->Start();
  }
  if (settings_.metrics_port != 0) {
    PageServerOptions options;
    options.binding = Binding{settings_.metrics_bind, settings_.metrics_port};
    options.pages = {
        {"/metrics", kMetricsContentType,
         [this] {
           return PageAnswer{200, RenderMetrics()};
         }},
        // For a load balancer's check: 200 while the instance can answer
        // database records, 503 with the reason while it cannot.
        {"/ready", "text/plain; charset=utf-8",
         [this] {
           const std::optional<std::string> problem = finder_->NotReady();
           return problem ? PageAnswer{503, *problem + "\n"} : PageAnswer{200, "ready\n"};
         }},
    };
    options.limits = Limits(false);
    options.max_connections_per_ip = static_cast<size_t>(settings_.max_connections_per_ip);
    metrics_server_ = std::make_unique<PageServer>(std::move(options));
    metrics_server_->Start();
  }
}

std::string WhoisService::RenderMetrics() {
  Metrics::Samples samples;
  if (listener_) samples.whois_open = listener_->OpenConnections();
  if (rdap_) {
    samples.rdap_open = rdap_->OpenConnections();
    samples.rdap_cache_bytes = rdap_->CacheBytes();
    for (size_t i = 0; i < kTlsFailureKinds; ++i)
      samples.rdap_tls_handshake_failures[i] = rdap_->TlsFailures(static_cast<TlsFailure>(i));
  }
  if (finder_) {
    const ConfigFileStore::Stats stats = finder_->FileStats();
    samples.config_file_reads = stats.reads;
    samples.config_file_parses = stats.parses;
    samples.config_file_failures = finder_->FileFailures();
    samples.config_loaded_time = stats.loaded_time;
    samples.ready = !finder_->NotReady();
    samples.database_reconnects = finder_->DatabaseReconnects();
    samples.database_connect_warnings = finder_->ConnectWarnings();
    samples.database_select_warnings = finder_->SelectWarnings();
    const RecordCache::Stats cache = finder_->CacheStats();
    samples.record_cache_hits = cache.hits;
    samples.record_cache_misses = cache.misses;
    samples.record_cache_bytes = cache.bytes;
    samples.record_cache_entries = cache.entries;
    for (DatabaseHostStats& host : finder_->DatabaseHosts())
      samples.database_hosts.push_back({std::move(host.host), host.up, host.connections,
                                        host.connects, host.connect_failures, host.lag_known,
                                        host.lag_seconds, host.connect_seconds, host.statements});
  }
  return metrics_.Render(samples);
}

}  // namespace vireod
