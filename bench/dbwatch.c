// dbwatch: follows one MariaDB server's count of executed prepared
// statements (Com_stmt_execute) and prints "MS VALUE" (MS: wall clock in
// milliseconds) whenever it moves, "MS down" when the server cannot be
// asked, for SECONDS. bench/failover.sh reads when each server started or
// stopped answering vireod's lookups from it.
//
//   dbwatch SOCKET PERIOD_MS SECONDS
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static MYSQL* open_root(const char* socket) {
  MYSQL* m = mysql_init(NULL);
  if (m == NULL) return NULL;
  unsigned int timeout = 1;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &timeout);
  if (mysql_real_connect(m, NULL, "root", NULL, NULL, 0, socket, 0) == NULL) {
    mysql_close(m);
    return NULL;
  }
  return m;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: dbwatch SOCKET PERIOD_MS SECONDS\n");
    return 2;
  }
  const char* socket = argv[1];
  const long period = atol(argv[2]);
  const long long end = now_ms() + atoll(argv[3]) * 1000;
  struct timespec pause = {period / 1000, (period % 1000) * 1000000};
  MYSQL* m = NULL;
  long long last = -1;
  int down = 0;
  setvbuf(stdout, NULL, _IOLBF, 0);
  while (now_ms() < end) {
    if (m == NULL) m = open_root(socket);
    long long value = -1;
    if (m != NULL && mysql_query(m, "SHOW GLOBAL STATUS LIKE 'Com_stmt_execute'") == 0) {
      MYSQL_RES* r = mysql_store_result(m);
      MYSQL_ROW row = r != NULL ? mysql_fetch_row(r) : NULL;
      if (row != NULL && row[1] != NULL) value = atoll(row[1]);
      if (r != NULL) mysql_free_result(r);
    }
    if (value < 0) {
      if (m != NULL) mysql_close(m);
      m = NULL;
      if (!down) printf("%lld down\n", now_ms());
      down = 1;
    } else {
      // The watcher's own statement is a plain query: not counted here.
      if (value != last || down) printf("%lld %lld\n", now_ms(), value);
      last = value;
      down = 0;
    }
    nanosleep(&pause, NULL);
  }
  if (m != NULL) mysql_close(m);
  return 0;
}
