// RDAP in a real browser: headless Chromium loads a page from another
// origin whose script fetches a domain with a custom request header (so
// the browser sends a CORS preflight first), reads the JSON, and reads
// Retry-After from a 429.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_support.h"

namespace vireod::testing {
namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// The result travels through the page itself: the script stores what it saw as JSON in the pre
// element, Chromium prints the final DOM to stdout, and the test cuts the JSON out of that text
// and checks it.
TEST(BrowserTest, APageFromAnotherOriginReadsRdap) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
  const uint16_t port = FreePort(), rdap = FreePort(), page_port = FreePort();
  // RateLimit = 3 gives the page its first fetch and two rounds of the loop; the third round (i =
  // 2) gets the 429 and ends it. The loop's bound of 5 leaves room for that and still ends if no
  // 429 comes.
  Server server(
      DaemonConfig(port,
                   "RdapPort = " + std::to_string(rdap) + "\nRdapBind = 127.0.0.1\nRateLimit = 3",
                   "[example.com]\nrName = Jane Doe\n"),
      port);
  ASSERT_TRUE(server.started());
  // The script fetches as soon as the page loads and does not retry, so a refused connection would
  // end in its catch block.
  ASSERT_TRUE(WaitListening(rdap));

  TempDir site;
  const std::string url = "http://127.0.0.1:" + std::to_string(rdap) + "/domain/example.com";
  WriteFile(site.File("index.html"), R"(<!doctype html><html><body><pre id="out">pending</pre>
<script>
(async () => {
  const out = {};
  try {
    const init = {headers: {'X-Trace-Id': 'vireod-test'}};
    const first = await fetch(')" + url + R"(', init);
    out.status = first.status;
    out.ldhName = (await first.json()).ldhName;
    for (let i = 0; i < 5 && !out.limited; i++) {
      const next = await fetch(')" + url +
                                         R"(', init);
      if (next.status === 429) {
        out.limited = true;
        out.retryAfter = next.headers.get('Retry-After');
      }
    }
  } catch (e) {
    out.error = String(e);
  }
  document.getElementById('out').textContent = JSON.stringify(out);
})();
</script></body></html>)");
  // The page's origin: another port, served by Python's own HTTP server.
  Child page_server({{"-m", "http.server", std::to_string(page_port), "--bind", "127.0.0.1",
                      "--directory", site.path()},
                     site.path(),
                     {},
                     "/usr/bin/python3"});
  ASSERT_TRUE(WaitListening(page_port));

  TempDir profile;
  // The DOM is dumped after the script's fetches have had virtual time to finish; a dump taken too
  // early would still hold "pending". The fresh profile directory keeps state of other runs out.
  const RunResult browser =
      RunToEnd({{"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile.path(), "--virtual-time-budget=10000", "--dump-dom",
                 "http://127.0.0.1:" + std::to_string(page_port) + "/index.html"},
                profile.path(),
                {},
                kChromium},
               60s);
  ASSERT_TRUE(WIFEXITED(browser.status) && WEXITSTATUS(browser.status) == 0) << browser.err;
  const std::string marker = "<pre id=\"out\">";
  const size_t begin = browser.out.find(marker);
  ASSERT_NE(begin, std::string::npos) << browser.out;
  // The search for the closing tag starts at begin + 1 because begin is itself a '<'. With begin =
  // 100 and the 14 characters of the marker, the text starts at 114; a '<' at 134 gives 134 - 100
  // - 14 = 20 characters.
  const std::string text = browser.out.substr(
      begin + marker.size(), browser.out.find('<', begin + 1) - begin - marker.size());
  // With exceptions off, text that is no JSON, such as "pending", yields a discarded value, which
  // the is_object check turns into a failure showing the text.
  const nlohmann::json out = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(out.is_object()) << text;
  EXPECT_FALSE(out.contains("error")) << text;
  EXPECT_EQ(out.value("status", 0), 200) << text;
  EXPECT_EQ(out.value("ldhName", ""), "example.com") << text;
  EXPECT_TRUE(out.value("limited", false)) << text;
  // atoi gives 0 for text that does not start with a number, so only a positive count of seconds
  // passes.
  EXPECT_GE(std::atoi(out.value("retryAfter", "0").c_str()), 1) << text;
  // The preflights were no queries: three lookups, the limit's worth.
  EXPECT_EQ(CountLog(server.LogPath(), "Requested domain example.com"), 3u);
}

}  // namespace
}  // namespace vireod::testing
