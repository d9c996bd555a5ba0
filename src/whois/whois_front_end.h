// WhoisFrontEnd: the WHOIS protocol between the listener and the query
// path. It answers a request line with the reply text, logs the bindings,
// each connection ("Client connected", and what ended it) and counts the
// connections; the query itself goes the way every query goes (QueryPath).
// With an access log, each query is a line of it once its reply has gone,
// and so is each request refused unread.
//
// Thread safety: as ListenerHandler says; its state is constant.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/binding.h"
#include "listener/listener_handler.h"
#include "logging/access_log.h"
#include "logging/event_log.h"
#include "query/client_events.h"
#include "query/query_path.h"
#include "whois/reply_memo.h"

namespace vireod {

struct WhoisFrontEndOptions {
  std::vector<Binding> bindings;  // as the log lists them
  int log_level = 2;
  std::string disclaimer;  // after every record
};

class WhoisFrontEnd : public ListenerHandler {
 public:
  // `logger`, `query`, `events` and `access_log` (null: none) must outlive
  // it.
  WhoisFrontEnd(WhoisFrontEndOptions options, Logger& logger, Queries& query, ClientEvents& events,
                const AccessLog* access_log = nullptr);

  void BeforeBind(const Binding& binding) override;
  void AfterBind() override;
  void Accepted() override { events_.Accepted(Protocol::kWhois); }
  void Connected(const ClientInfo& client) override;
  Reply Answer(std::string_view line) override;
  std::unique_ptr<QueryNote> RateLimited(const ClientInfo& client, std::string_view line,
                                         bool first_in_a_minute) override;
  void Done(const ClientInfo& client, std::unique_ptr<QueryNote> note, size_t sent) override;
  void Rejected(const ClientInfo& client, std::string_view reason) override;
  void Ended(const ClientInfo& client, std::string_view reason) override;
  void Refused(Refusal refusal, const ClientInfo& client, bool first_in_a_minute) override {
    events_.Refused(Protocol::kWhois, refusal, client, first_in_a_minute);
  }

 private:
  const WhoisFrontEndOptions options_;
  Logger& logger_;
  Queries& query_;
  ClientEvents& events_;
  const AccessLog* const access_log_;
  ReplyMemo replies_;  // the text of records the file store keeps
};

}  // namespace vireod
