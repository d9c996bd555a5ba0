// The query path's searches against a MariaDB server, for bench/registry.sh:
// C threads in a closed loop, each running one search page at a time
// through vireod's own QueryPath and RecordFinder (the connection pool, the
// prepared statements, the file's part), as a lookup thread of the RDAP
// server would. Latency is StartSearch to FinishSearch; one JSON line.
//
//   search_bench -P PORT -p PASSWORD_FILE [-D whois] [-n CONNECTIONS] [-c 16]
//                [-d 5] [-w 1] [-L LIMIT] [-k domains|nameservers|entities]
//                [-f] PATTERN...
//
// With -f each thread follows the paging links of its pattern to the end
// and starts again; without, every search asks for the first page.
//
//   search_bench -P PORT -p PASSWORD_FILE [-D whois] [-u USER] -m domains -q NAMES ...
//
// looks the names of the file NAMES up as RDAP does (RecordFinder::
// FindDomain: the record with its registry data), one at a time per
// thread, in turn: what a domain lookup costs below HTTP.
//
//   search_bench -P PORT -p PASSWORD_FILE [-D whois] -e
//
// prints the EXPLAIN of every statement the lookups and searches prepare,
// with sample values in place of the parameters.
//
// Only 127.0.0.1 is ever connected to.

#include <getopt.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/daemon_keys.h"
#include "config/settings.h"
#include "logging/event_log.h"
#include "lookup/domain_statement.h"
#include "lookup/name_search_statement.h"
#include "lookup/nameserver_statement.h"
#include "lookup/record_finder.h"
#include "lookup/registrar_statement.h"
#include "query/query_path.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// `sql` with each '?' replaced by the next of `values`, and without a
// leading SET STATEMENT ... FOR, which EXPLAIN does not take.
std::string WithValues(std::string sql, const std::vector<std::string>& values) {
  if (sql.starts_with("SET STATEMENT")) sql.erase(0, sql.find(" FOR ") + 5);
  std::string out;
  size_t next = 0;
  for (const char c : sql) {
    if (c == '?' && next < values.size()) {
      out += values[next++];
    } else {
      out += c;
    }
  }
  return out;
}

int Explain(const std::string& password, const std::string& database, unsigned port) {
  MYSQL* mysql = mysql_init(nullptr);
  const unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &tcp);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(mysql, "127.0.0.1", "whois", password.c_str(), database.c_str(), port,
                         nullptr, 0) == nullptr) {
    std::fprintf(stderr, "search_bench: %s\n", mysql_error(mysql));
    return 1;
  }
  vireod::RegistryTableSet all;
  all.domain = all.host = all.host_address = all.domain_host = all.registrar = all.ds = true;
  using K = vireod::SearchKind;
  const struct {
    std::string name;
    std::string sql;
  } statements[] = {
      {"domain lookup (the whois row with its registry rows)",
       WithValues(vireod::DomainSql(all), std::vector<std::string>(4, "'ab0000026.example'"))},
      {"name server lookup",
       WithValues(vireod::NameserverSql(all),
                  {"'ns1.hosting1.example'", "'ns1.hosting1.example'", "'ns1.hosting1.example'"})},
      {"registrar lookup",
       "SELECT handle, name, iana_id, url, rdap_url, whois_server, abuse_email, abuse_phone "
       "FROM rdap_registrar WHERE handle = 'R-1'"},
      {"domains?name=ab* (first page of 100)",
       WithValues(vireod::NameSearchSql(K::kDomainsByName, all, 2),
                  {"'ab%'", "'ab%'", "''", "101"})},
      {"domains?name=ab* (a later page)",
       WithValues(vireod::NameSearchSql(K::kDomainsByName, all, 2),
                  {"'ab%'", "'ab%'", "'ab0400023.example'", "101"})},
      {"domains?name=münchen.d* (both IDN forms)",
       WithValues(vireod::NameSearchSql(K::kDomainsByName, all, 2),
                  {"'münchen.d%'", "'xn--mnchen-3ya.d%'", "''", "101"})},
      {"domains?nsLdhName=ns1.hosting1.example",
       WithValues(vireod::NameSearchSql(K::kDomainsByNsLdhName, all, 2),
                  {"'ns1.hosting1.example'", "'ns1.hosting1.example'", "''", "101"})},
      {"domains?nsIp=198.51.0.2",
       WithValues(vireod::NameSearchSql(K::kDomainsByNsIp, all, 2), {"'198.51.0.2'", "''", "101"})},
      {"nameservers?name=ns1*", WithValues(vireod::NameSearchSql(K::kNameserversByName, all, 2),
                                           {"'ns1%'", "'ns1%'", "''", "101"})},
      {"nameservers?ip=2001:db8::2", WithValues(vireod::NameSearchSql(K::kNameserversByIp, all, 2),
                                                {"'2001:db8::2'", "''", "101"})},
      {"entities?fn=example registrar 1*",
       WithValues(vireod::RegistrarSearchSql(2),
                  {"'example registrar 1%'", "''", "''", "''", "101"})},
      {"the file's results the database has (32 names)",
       "SELECT domain_name FROM whois WHERE domain_name IN ('ab0000026.example', "
       "'ab0001353.example', 'zz0999999.example')"},
      {"the file's name servers the database has (32 names)",
       "SELECT ldh_name FROM rdap_host WHERE ldh_name IN ('ns1.hosting1.example', "
       "'ns9.file.example')"},
  };
  for (const auto& statement : statements) {
    std::printf("-- %s\n%s\n", statement.name.c_str(), statement.sql.c_str());
    const std::string explain = "EXPLAIN " + statement.sql;
    if (mysql_real_query(mysql, explain.data(), explain.size()) != 0) {
      std::printf("error: %s\n\n", mysql_error(mysql));
      continue;
    }
    MYSQL_RES* result = mysql_store_result(mysql);
    if (result == nullptr) continue;
    const unsigned int fields = mysql_num_fields(result);
    MYSQL_FIELD* names = mysql_fetch_fields(result);
    for (unsigned int i = 0; i < fields; ++i) std::printf("%s%s", i ? "\t" : "", names[i].name);
    std::printf("\n");
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      for (unsigned int i = 0; i < fields; ++i)
        std::printf("%s%s", i ? "\t" : "", row[i] != nullptr ? row[i] : "NULL");
      std::printf("\n");
    }
    std::printf("\n");
    mysql_free_result(result);
  }
  mysql_close(mysql);
  return 0;
}

double Percentile(const std::vector<uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
  return static_cast<double>(sorted[at]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  std::string password_file, database = "whois", kind_name = "domains", label = "search";
  std::string user = "whois", mode = "search", names_file;
  int connections = 4, concurrency = 16, limit = 100;
  double duration = 5, warmup = 1;
  bool follow = false, explain = false;
  for (int opt; (opt = getopt(argc, argv, "P:p:D:n:c:d:w:L:k:l:u:m:q:fe")) != -1;) {
    switch (opt) {
      case 'P':
        port = static_cast<unsigned>(std::atoi(optarg));
        break;
      case 'p':
        password_file = optarg;
        break;
      case 'D':
        database = optarg;
        break;
      case 'n':
        connections = std::atoi(optarg);
        break;
      case 'c':
        concurrency = std::atoi(optarg);
        break;
      case 'd':
        duration = std::atof(optarg);
        break;
      case 'w':
        warmup = std::atof(optarg);
        break;
      case 'L':
        limit = std::atoi(optarg);
        break;
      case 'k':
        kind_name = optarg;
        break;
      case 'l':
        label = optarg;
        break;
      case 'u':
        user = optarg;
        break;
      case 'm':
        mode = optarg;
        break;
      case 'q':
        names_file = optarg;
        break;
      case 'f':
        follow = true;
        break;
      case 'e':
        explain = true;
        break;
      default:
        return 2;
    }
  }
  if (port == 0 || password_file.empty()) {
    std::fprintf(stderr, "usage: search_bench -P PORT -p PASSWORD_FILE [options] PATTERN...\n");
    return 2;
  }
  const std::string password = ReadAll(password_file);
  if (explain) return Explain(password, database, port);
  std::vector<std::string> patterns(argv + optind, argv + argc);
  if (patterns.empty()) patterns.push_back("ab*");
  const vireod::SearchKind kind = kind_name == "nameservers"
                                      ? vireod::SearchKind::kNameserversByName
                                  : kind_name == "entities" ? vireod::SearchKind::kEntitiesByFn
                                                            : vireod::SearchKind::kDomainsByName;

  // The client library reads the port when it initialises.
  setenv("MYSQL_TCP_PORT", std::to_string(port).c_str(), 1);
  char dir_template[] = "/tmp/search-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  std::ofstream(dir + "/vireod.conf") << "[Daemon]\n";
  vireod::Settings settings = vireod::DefaultSettings();
  settings.use_mysql = true;
  settings.mysql_hosts = {vireod::DefaultPortHost("127.0.0.1")};
  settings.mysql_password = password;
  settings.mysql_user = user;
  settings.mysql_database = database;
  settings.mysql_connections = connections;
  settings.config_path = dir + "/vireod.conf";
  settings.log_level = 2;
  settings.rdap_search_limit = limit;
  vireod::EventLog log(dir + "/vireod.log");
  vireod::Logger logger(log, "search_bench");
  vireod::RecordFinder finder(settings, logger);
  std::string error;
  if (!finder.ConnectDatabase(&error)) {
    std::fprintf(stderr, "search_bench: %s\n", error.c_str());
    return 1;
  }
  vireod::Metrics metrics;
  vireod::QueryPath path(finder, metrics, logger, vireod::RedactionPolicy{},
                         static_cast<size_t>(limit));

  const Clock::time_point start = Clock::now();
  const Clock::time_point measure_from =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  const Clock::time_point end = measure_from + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(duration));
  std::vector<std::string> names;
  if (mode == "domains") {
    std::ifstream in(names_file);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) names.push_back(line);
    if (names.empty()) {
      std::fprintf(stderr, "search_bench: no names in %s\n", names_file.c_str());
      return 2;
    }
  }
  std::vector<std::vector<uint64_t>> latencies(concurrency);
  std::atomic<uint64_t> errors{0}, results{0}, pages{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&, t] {
      size_t next_pattern = static_cast<size_t>(t);
      std::string cursor;
      std::string pattern = patterns[next_pattern++ % patterns.size()];
      for (size_t n = static_cast<size_t>(t) * 7919;; ++n) {
        const Clock::time_point begin = Clock::now();
        if (begin >= end) break;
        if (!names.empty()) {
          const std::optional<vireod::DomainForms> forms =
              vireod::DomainFormsOf(names[n % names.size()]);
          const vireod::LookupResult lookup = finder.FindDomain(*forms);
          const Clock::time_point done = Clock::now();
          if (begin >= measure_from && done <= end) {
            latencies[t].push_back(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(done - begin).count()));
            if (!lookup.record) errors.fetch_add(1);
            results.fetch_add(lookup.record && lookup.record->registry ? 1 : 0);
            pages.fetch_add(1);
          }
          continue;
        }
        vireod::PendingLookup pending;
        vireod::SearchRequest request{kind, pattern, cursor, static_cast<size_t>(limit)};
        std::optional<vireod::SearchResult> result = path.StartSearch(request, &pending, {});
        if (!result) result = path.FinishSearch(pending);
        const Clock::time_point done = Clock::now();
        const bool ok = result->status == vireod::SearchStatus::kDone && !result->hits.empty();
        if (begin >= measure_from && done <= end) {
          latencies[t].push_back(static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(done - begin).count()));
          if (!ok) errors.fetch_add(1);
          results.fetch_add(result->hits.size());
          pages.fetch_add(1);
        }
        if (follow && !result->next_cursor.empty()) {
          cursor = result->next_cursor;
        } else {
          cursor.clear();
          pattern = patterns[next_pattern++ % patterns.size()];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<uint64_t> all;
  for (const auto& per_thread : latencies)
    all.insert(all.end(), per_thread.begin(), per_thread.end());
  std::sort(all.begin(), all.end());
  std::printf(
      "{\"label\":\"%s\",\"c\":%d,\"connections\":%d,\"limit\":%d,\"pages\":%llu,"
      "\"pages_per_s\":%.0f,\"results_per_page\":%.1f,\"p50_us\":%.0f,\"p90_us\":%.0f,"
      "\"p99_us\":%.0f,\"p999_us\":%.0f,\"max_us\":%.0f,\"errors\":%llu}\n",
      label.c_str(), concurrency, connections, limit, static_cast<unsigned long long>(pages.load()),
      static_cast<double>(pages.load()) / duration,
      pages.load() ? static_cast<double>(results.load()) / static_cast<double>(pages.load()) : 0.0,
      Percentile(all, 0.5), Percentile(all, 0.9), Percentile(all, 0.99), Percentile(all, 0.999),
      all.empty() ? 0.0 : static_cast<double>(all.back()) / 1000.0,
      static_cast<unsigned long long>(errors.load()));
  finder.Shutdown();
  std::remove((dir + "/vireod.conf").c_str());
  std::remove((dir + "/vireod.log").c_str());
  rmdir(dir.c_str());
  return 0;
}
