// AccessLog: beside the event log, one line for each query of either
// protocol and for each refused connection, saying who asked for what and
// what came of it, as one JSON object a line (what log shippers read
// without a parser of their own):
//
//   {"time":"2026-12-18T06:30:01.123Z","protocol":"whois","client":"192.0.2.7",
//    "port":51514,"key":"example.com","outcome":"file","reason":null,
//    "status":null,"database":null,"bytes":1432,"duration_us":312}
//
// (one line in the file). Every line has every field, in this order, null
// where it does not apply. The key is JSON-escaped with the event log's
// rule for client text (AppendJsonString), so a line is valid UTF-8 and one
// line whatever a client sent.
//
// Each line is written whole with one write() to an AppendFile: appended to
// (never emptied by a start), locked while open, reopened on SIGHUP. With
// mask_clients, each client's address is cut to its network (IPv4 /24,
// IPv6 /48: 192.0.2.0, 2001:db8:1::) and its port left out (null).
//
// Thread safety: Write from any number of threads at once, without a lock;
// Reopen from any thread; Open and Close as AppendFile says.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/ip_address.h"
#include "logging/append_file.h"

namespace vireod {

enum class AccessProtocol { kWhois, kRdap };

// What came of a query or a connection.
enum class AccessOutcome {
  kDatabase,     // a record from the database
  kFile,         // a record from the configuration file
  kCache,        // a database record the record cache gave, without asking the database
  kNotFound,     // no record
  kUnavailable,  // no record, and a store that could not say; or no answer at all
  kRateLimited,  // over RateLimit: never looked up
  kRefused,      // a connection closed at once (`reason` says why)
  kBadRequest,   // a request that is no query this server answers
};

// "database", "file", "cache", "not_found", "unavailable", "rate_limited",
// "refused", "bad_request".
std::string_view AccessOutcomeName(AccessOutcome outcome);

struct AccessEntry {
  AccessProtocol protocol = AccessProtocol::kWhois;
  // The client (after a PROXY header or a trusted proxy's client header);
  // nullopt: not known.
  std::optional<IpAddress> client;
  std::optional<uint16_t> port;         // nullopt: not known
  std::optional<std::string_view> key;  // nullopt: nothing was asked
  AccessOutcome outcome = AccessOutcome::kNotFound;
  std::string_view reason;    // kRefused: "per_address" or "server_full"; empty: null
  int status = 0;             // RDAP: the HTTP status; 0: null
  std::string_view database;  // the database server that answered; empty: null
  uint64_t bytes = 0;         // of the reply, sent
  std::chrono::microseconds duration{0};
};

class AccessLog {
 public:
  AccessLog(std::string path, bool mask_clients)
      : file_(std::move(path)), mask_clients_(mask_clients) {}
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  const std::string& path() const { return file_.name(); }
  // Opens (creating it) and locks the file, to append to. Throws LogError
  // when it cannot be created, LogInUseError when another process holds it.
  void Open() { file_.Open(true); }
  void Reopen() { file_.Reopen(); }
  void Close() { file_.Close(); }

  // Writes the line of `entry`, stamped with the time now. Lost without a
  // report when the file is closed or the write fails.
  void Write(const AccessEntry& entry) const;

  // The line of `entry` with the time `stamp`, LF included, appended to
  // `out`.
  static void AppendLine(std::string& out, const AccessEntry& entry, std::string_view stamp,
                         bool mask_clients);

 private:
  AppendFile file_;
  const bool mask_clients_;
};

}  // namespace vireod
