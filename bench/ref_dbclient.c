/* Reference client: the ceiling of a database lookup over ONE client
 * connection, in a loop with no network front end, so its queries/s is the
 * most one connection can deliver here. Modes:
 *   -m select    (default) one SELECT of the 46 record columns by escaped
 *                domain_name, store, fetch, free
 *   -m ping      mysql_ping before each such SELECT
 *   -m prepared  the same SELECT as a server-side prepared statement with
 *                the name as a bound parameter (prepared once), executed,
 *                stored and fetched
 *
 *   ref_dbclient -H 127.0.0.1 -P PORT -u USER -p PASSWORD_FILE -D DATABASE
 *                -q QUERIES [-m MODE] [-d SECONDS] [-w SECONDS] [-l LABEL]
 *
 * Prints one JSON line: queries/s, rows found, misses, errors, latency
 * percentiles of one ping+SELECT round. Loopback only.
 */
#include <arpa/inet.h>
#include <mysql.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char kColumns[] =
    "domain_name,created,updated,expire,"
    "rname,rgender,rorg,rstreet1,rstreet2,rcity,rstate,rzip,rcountry,"
    "rphone,rphoneext,rfax,rfaxext,remail,"
    "aname,agender,aorg,astreet1,astreet2,acity,astate,azip,acountry,"
    "aphone,aphoneext,afax,afaxext,aemail,"
    "tname,tgender,torg,tstreet1,tstreet2,tcity,tstate,tzip,tcountry,"
    "tphone,tphoneext,tfax,tfaxext,temail";
enum { kFieldCount = 46 };

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

static void usage(const char* msg) {
  if (msg) fprintf(stderr, "ref_dbclient: %s\n", msg);
  fprintf(stderr,
          "usage: ref_dbclient -H 127.0.0.1 -P PORT -u USER -p PASSWORD_FILE -D DATABASE\n"
          "                    -q QUERIES [-m select|ping|prepared] [-d SECONDS] [-w SECONDS]\n"
          "                    [-l LABEL]\n");
  exit(2);
}

static int cmp_u64(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  const char *host = "127.0.0.1", *user = "whois", *password_file = NULL, *db = "whois";
  const char *queries_file = NULL, *label = "ref_dbclient", *mode = "select";
  unsigned port = 0;
  double duration = 5, warmup = 1;
  int opt;
  while ((opt = getopt(argc, argv, "H:P:u:p:D:q:m:d:w:l:")) != -1) {
    switch (opt) {
      case 'H':
        host = optarg;
        break;
      case 'P':
        port = (unsigned)atoi(optarg);
        break;
      case 'u':
        user = optarg;
        break;
      case 'p':
        password_file = optarg;
        break;
      case 'D':
        db = optarg;
        break;
      case 'q':
        queries_file = optarg;
        break;
      case 'm':
        mode = optarg;
        break;
      case 'd':
        duration = atof(optarg);
        break;
      case 'w':
        warmup = atof(optarg);
        break;
      case 'l':
        label = optarg;
        break;
      default:
        usage(NULL);
    }
  }
  struct in_addr a;
  if (inet_pton(AF_INET, host, &a) != 1 || (ntohl(a.s_addr) >> 24) != 127)
    usage("-H must be a loopback IPv4 address");
  if (!port || !password_file || !queries_file) usage("-P, -p and -q are required");

  char password[256] = "";
  FILE* pf = fopen(password_file, "r");
  if (!pf || !fgets(password, sizeof password, pf)) usage("cannot read the password file");
  fclose(pf);
  password[strcspn(password, "\r\n")] = '\0';

  /* Queries: one per line, blank lines skipped. */
  FILE* qf = fopen(queries_file, "r");
  if (!qf) usage("cannot read the query file");
  size_t nq = 0, cap = 1024;
  char** queries = malloc(cap * sizeof *queries);
  char line[1024];
  while (fgets(line, sizeof line, qf)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (!line[0]) continue;
    if (nq == cap) queries = realloc(queries, (cap *= 2) * sizeof *queries);
    queries[nq++] = strdup(line);
  }
  fclose(qf);
  if (!nq) usage("the query file has no queries");

  MYSQL* conn = mysql_init(NULL);
  if (!mysql_real_connect(conn, host, user, password, db, port, NULL, 0)) {
    fprintf(stderr, "ref_dbclient: connect: %s\n", mysql_error(conn));
    return 1;
  }
  mysql_set_character_set(conn, "utf8mb4");
  const int ping = strcmp(mode, "ping") == 0, prepared = strcmp(mode, "prepared") == 0;
  if (!ping && !prepared && strcmp(mode, "select") != 0) usage("-m: select, ping or prepared");

  /* The prepared statement, its parameter and 46 result buffers. */
  MYSQL_STMT* stmt = NULL;
  MYSQL_BIND param, results[kFieldCount];
  char key_buffer[1024], values[kFieldCount][256];
  unsigned long key_length = 0, lengths[kFieldCount];
  my_bool nulls[kFieldCount], truncated[kFieldCount];
  if (prepared) {
    char text[2048];
    snprintf(text, sizeof text, "SELECT %s FROM whois WHERE domain_name=? LIMIT 1", kColumns);
    stmt = mysql_stmt_init(conn);
    if (!stmt || mysql_stmt_prepare(stmt, text, (unsigned long)strlen(text)) != 0) {
      fprintf(stderr, "ref_dbclient: prepare: %s\n", mysql_error(conn));
      return 1;
    }
    memset(&param, 0, sizeof param);
    param.buffer_type = MYSQL_TYPE_STRING;
    param.buffer = key_buffer;
    param.length = &key_length;
    memset(results, 0, sizeof results);
    for (int i = 0; i < kFieldCount; ++i) {
      results[i].buffer_type = MYSQL_TYPE_STRING;
      results[i].buffer = values[i];
      results[i].buffer_length = sizeof values[i];
      results[i].length = &lengths[i];
      results[i].is_null = &nulls[i];
      results[i].error = &truncated[i];
    }
    if (mysql_stmt_bind_param(stmt, &param) != 0 || mysql_stmt_bind_result(stmt, results) != 0) {
      fprintf(stderr, "ref_dbclient: bind: %s\n", mysql_stmt_error(stmt));
      return 1;
    }
  }

  const size_t prefix_len =
      strlen("SELECT ") + strlen(kColumns) + strlen(" FROM whois WHERE domain_name='");
  char* sql = malloc(prefix_len + 2 * sizeof line + 16);
  snprintf(sql, prefix_len + 1, "SELECT %s FROM whois WHERE domain_name='", kColumns);

  size_t lat_cap = 1 << 20, lat_n = 0;
  uint64_t* lat = malloc(lat_cap * sizeof *lat);
  uint64_t found = 0, missing = 0, errors = 0, done = 0;
  const uint64_t t_start = now_ns();
  const uint64_t t_window = t_start + (uint64_t)(warmup * 1e9);
  const uint64_t t_end = t_window + (uint64_t)(duration * 1e9);
  size_t qi = 0;
  for (;;) {
    const uint64_t t0 = now_ns();
    if (t0 >= t_end) break;
    const char* key = queries[qi++ % nq];
    int ok = 1, hit = 0;
    if (prepared) {
      key_length = (unsigned long)strlen(key);
      memcpy(key_buffer, key, key_length);
      if (mysql_stmt_execute(stmt) != 0 || mysql_stmt_store_result(stmt) != 0) {
        ok = 0;
      } else {
        const int r = mysql_stmt_fetch(stmt);
        hit = r == 0 || r == MYSQL_DATA_TRUNCATED;
        ok = r != 1;
        mysql_stmt_free_result(stmt);
      }
    } else if (ping && mysql_ping(conn) != 0) {
      ok = 0;
    } else {
      size_t at = prefix_len;
      at += mysql_real_escape_string(conn, sql + at, key, (unsigned long)strlen(key));
      memcpy(sql + at, "' LIMIT 1", 9);
      at += 9;
      if (mysql_real_query(conn, sql, (unsigned long)at) != 0) {
        ok = 0;
      } else {
        MYSQL_RES* res = mysql_store_result(conn);
        if (!res || mysql_num_fields(res) != kFieldCount) {
          ok = 0;
        } else {
          MYSQL_ROW row = mysql_fetch_row(res);
          hit = row != NULL;
        }
        if (res) mysql_free_result(res);
      }
    }
    const uint64_t t1 = now_ns();
    if (t0 < t_window) continue;
    ++done;
    if (!ok)
      ++errors;
    else if (hit)
      ++found;
    else
      ++missing;
    if (lat_n == lat_cap) lat = realloc(lat, (lat_cap *= 2) * sizeof *lat);
    lat[lat_n++] = (t1 - t0) / 1000;
  }
  const double window = (double)(now_ns() - t_window) / 1e9;
  qsort(lat, lat_n, sizeof *lat, cmp_u64);
#define PCT(p) (lat_n ? lat[(size_t)((p) / 100.0 * (double)(lat_n - 1))] : 0)
  printf(
      "{\"label\":\"%s\",\"mode\":\"db\",\"qps\":%.1f,\"queries\":%llu,\"found\":%llu,"
      "\"missing\":%llu,\"errors\":%llu,\"p50_us\":%llu,\"p99_us\":%llu,\"p999_us\":%llu,"
      "\"max_us\":%llu}\n",
      label, window > 0 ? (double)done / window : 0.0, (unsigned long long)done,
      (unsigned long long)found, (unsigned long long)missing, (unsigned long long)errors,
      (unsigned long long)PCT(50), (unsigned long long)PCT(99), (unsigned long long)PCT(99.9),
      (unsigned long long)(lat_n ? lat[lat_n - 1] : 0));
  if (stmt) mysql_stmt_close(stmt);
  mysql_close(conn);
  return errors ? 1 : 0;
}
