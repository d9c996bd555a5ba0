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

}  // namespace
}  // namespace vireod
