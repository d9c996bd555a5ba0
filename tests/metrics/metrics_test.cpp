#include "metrics/metrics.h"

#include <gtest/gtest.h>

namespace vireod {
namespace {

// The families of the database servers: one sample per server (the lag's
// only where it is known), labelled with its host as configured and escaped
// as the text format wants; none without the database.
TEST(MetricsTest, DatabaseServers) {
  const Metrics metrics;
  Metrics::Samples samples;
  EXPECT_EQ(metrics.Render(samples).find("vireod_database_up"), std::string::npos);

  samples.database_hosts = {{"127.0.0.1:3307", true, 4, 5, 1, true, 2.5},
                            {"[::1]:3308", false, 0, 0, 7, true, 0},
                            {"odd\"name\\with\nbreak", false, 0, 0, 0}};
  const std::string text = metrics.Render(samples);
  for (const char* line : {
           "# HELP vireod_database_up ",
           "# TYPE vireod_database_up gauge\n",
           "\nvireod_database_up{host=\"127.0.0.1:3307\"} 1\n",
           "\nvireod_database_up{host=\"[::1]:3308\"} 0\n",
           "\nvireod_database_up{host=\"odd\\\"name\\\\with\\nbreak\"} 0\n",
           "# TYPE vireod_database_connections gauge\n",
           "\nvireod_database_connections{host=\"127.0.0.1:3307\"} 4\n",
           "# TYPE vireod_database_connects_total counter\n",
           "\nvireod_database_connects_total{host=\"127.0.0.1:3307\"} 5\n",
           "# TYPE vireod_database_connect_failures_total counter\n",
           "\nvireod_database_connect_failures_total{host=\"127.0.0.1:3307\"} 1\n",
           "\nvireod_database_connect_failures_total{host=\"[::1]:3308\"} 7\n",
           "# TYPE vireod_database_lag_seconds gauge\n",
           "\nvireod_database_lag_seconds{host=\"127.0.0.1:3307\"} 2.5\n",
           "\nvireod_database_lag_seconds{host=\"[::1]:3308\"} 0\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // A server whose lag is not known has no sample.
  EXPECT_EQ(text.find("vireod_database_lag_seconds{host=\"odd"), std::string::npos) << text;
}

// Per server, the last connection's time (none before the first) and a
// histogram of the statements' times beside the lookup histogram; the
// configuration file's read time (none before the first read); readiness.
TEST(MetricsTest, ServerTimesConfigurationAndReadiness) {
  Metrics metrics;
  metrics.lookup_latency.Observe(std::chrono::microseconds(300));
  Metrics::Samples samples;
  EXPECT_EQ(metrics.Render(samples).find("vireod_config_loaded_timestamp_seconds"),
            std::string::npos);
  EXPECT_NE(metrics.Render(samples).find("\nvireod_ready 0\n"), std::string::npos);

  Metrics::DatabaseHost used{"db1", true, 2, 3, 0, true, 0, 0.0125};
  DurationHistogram statements;
  statements.Observe(std::chrono::microseconds(800));
  statements.Observe(std::chrono::milliseconds(30));
  used.query_durations = statements.Read();
  samples.database_hosts = {used, {"db2", false, 0, 0, 4}};
  samples.config_loaded_time = 1797468639.5;
  samples.ready = true;
  const std::string text = metrics.Render(samples);
  for (const char* line : {
           "# TYPE vireod_database_connect_duration_seconds gauge\n",
           "\nvireod_database_connect_duration_seconds{host=\"db1\"} 0.0125\n",
           "# TYPE vireod_database_query_duration_seconds histogram\n",
           "\nvireod_database_query_duration_seconds_bucket{host=\"db1\",le=\"0.0005\"} 0\n",
           "\nvireod_database_query_duration_seconds_bucket{host=\"db1\",le=\"0.001\"} 1\n",
           "\nvireod_database_query_duration_seconds_bucket{host=\"db1\",le=\"0.05\"} 2\n",
           "\nvireod_database_query_duration_seconds_bucket{host=\"db1\",le=\"+Inf\"} 2\n",
           "\nvireod_database_query_duration_seconds_sum{host=\"db1\"} 0.0308\n",
           "\nvireod_database_query_duration_seconds_count{host=\"db1\"} 2\n",
           "\nvireod_database_query_duration_seconds_count{host=\"db2\"} 0\n",
           // The lookup histogram as it was: no label but le.
           "\nvireod_lookup_duration_seconds_bucket{le=\"0.0005\"} 1\n",
           "\nvireod_lookup_duration_seconds_count 1\n",
           "# TYPE vireod_config_loaded_timestamp_seconds gauge\n",
           "\nvireod_config_loaded_timestamp_seconds 1797468639.5\n",
           "# TYPE vireod_ready gauge\n",
           "\nvireod_ready 1\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // No connection to db2 yet: no sample.
  EXPECT_EQ(text.find("vireod_database_connect_duration_seconds{host=\"db2\"}"), std::string::npos);
}

}  // namespace
}  // namespace vireod
