// The client through Debian's proxies that refuse, die and stall, and over
// TLS with a certificate it must not trust.
#include <gtest/gtest.h>
#include <signal.h>

#include "harness.h"
#include "support/service_process.h"
#include "support/test_pki.h"

namespace quillpost::faults {
namespace {

using testing::ServiceProcess;

const std::vector<std::string> kFastHeartbeat = {"--heartbeat-interval", "1", "--heartbeat-timeout",
                                                 "2"};

std::unique_ptr<LaunchRun> start(const std::string& url, std::vector<std::string> args) {
  LaunchRun::Options options;
  options.service_url = url;
  options.args = std::move(args);
  return std::make_unique<LaunchRun>(options);
}

// The reconnect wait number `index` (from 0) that the run logged, in ms; -1
// when it logs none within 10 s.
int reconnect_wait(const LaunchRun& run, std::size_t index) {
  eventually([&] { return run.reconnect_waits_ms().size() > index; }, 10s);
  const auto waits = run.reconnect_waits_ms();
  return waits.size() > index ? waits[index] : -1;
}

// SIGINT ends the run with exit code 0: nothing is stuck.
void end_cleanly(LaunchRun& run, Row& row) {
  run.process().signal(SIGINT);
  const auto code = run.process().wait_exit(20s);
  EXPECT_EQ(code, 0) << run.out();
  row.observe("exit " + (code ? std::to_string(*code) : std::string("none")));
}

struct TlsCase {
  std::string name;
  bool other_ca;    // trust a CA that signed nothing here
  bool wrong_host;  // the service's certificate names another host
  bool no_verify;
  bool accepted;
};

TEST(NetworkFaults, TlsWithAnUntrustedCertificate) {
  testing::TempDir dir;
  const testing::TestPki pki = testing::make_test_pki(dir.path());
  const std::vector<TlsCase> cases = {
      {"TLS, trusted CA and right host", false, false, false, true},
      {"TLS, wrong CA", true, false, false, false},
      {"TLS, wrong host name", false, true, false, false},
      {"TLS, wrong CA, --no-ssl-verify", true, false, true, true},
      {"TLS, wrong host name, --no-ssl-verify", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess service(ServiceProcess::tls_args(pki, c.wrong_host));
    Row row(c.name, c.accepted ? "handshake over TLS" : "refused: certificate not trusted");
    std::vector<std::string> args = {"--cacert-file=" +
                                     (c.other_ca ? pki.other_ca_cert : pki.ca_cert).string()};
    if (c.no_verify) args.push_back("--no-ssl-verify");
    auto run = start(service.https_base_url(), args);
    if (c.accepted) {
      const bool ok = run->wait_out(kHandshaked, 2);
      EXPECT_TRUE(ok) << run->out();
      row.observe(ok ? "handshaked" : "no handshake");
    } else {
      const std::string reason = run->wait_disconnect(1);
      EXPECT_NE(reason.find("certificate"), std::string::npos) << run->out();
      row.observe("\"" + reason + "\"");
      EXPECT_EQ(run->handshakes(), 0);
      EXPECT_EQ(service.state()["counts"]["discoveries"], 0) << "no request may get through";
    }
    end_cleanly(*run, row);
  }
}

TEST(NetworkFaults, ProxyThatRefusesConnectionsThenComes) {
  if (!ProxyDaemon::available("http")) GTEST_SKIP() << "tinyproxy is not installed";
  ServiceProcess service;
  const int port = free_port();  // nothing listens there yet
  Row row("HTTP proxy refuses connections, then starts",
          "discovery fails naming the proxy, wait 10000ms; handshake once the proxy runs");
  auto run = start(service.base_url(), {"--proxy-http", "--proxy-host=127.0.0.1",
                                        "--proxy-port=" + std::to_string(port)});
  const std::string reason = run->wait_disconnect(1);
  EXPECT_EQ(reason.rfind("service discovery failed: ", 0), 0u) << run->out();
  EXPECT_NE(reason.find("proxy"), std::string::npos) << reason;
  EXPECT_NE(reason.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << reason;
  const int wait = reconnect_wait(*run, 0);
  EXPECT_EQ(wait, 10000);
  row.observe("\"" + reason + "\", wait " + std::to_string(wait) + "ms");
  ProxyDaemon proxy("http", "", "", port);
  ASSERT_TRUE(proxy.started());
  const bool ok = run->wait_out(kHandshaked, 1, 20s);
  EXPECT_TRUE(ok) << run->out();
  row.observe(ok ? "handshaked through the proxy" : "no handshake");
  EXPECT_NE(run->out().find("using http proxy."), std::string::npos);
  end_cleanly(*run, row);
}

TEST(NetworkFaults, ProxyThatRefusesTheCredentials) {
  if (!ProxyDaemon::available("http")) GTEST_SKIP() << "tinyproxy is not installed";
  ServiceProcess service;
  ProxyDaemon proxy("http", "proxyuser", "right-password");
  ASSERT_TRUE(proxy.started());
  Row row("HTTP proxy with Basic auth, wrong password", "refused by the proxy; no request through");
  auto run =
      start(service.base_url(), {"--proxy-http", "--proxy-host=127.0.0.1",
                                 "--proxy-port=" + std::to_string(proxy.port()),
                                 "--proxy-username=proxyuser", "--proxy-password=wrong-password"});
  const std::string reason = run->wait_disconnect(1);
  // The proxy refuses the tunnel with a 4xx answer (this proxy says 401);
  // libcurl names only the proxy that answered with an error.
  EXPECT_EQ(reason.rfind("service discovery failed: ", 0), 0u) << run->out();
  const std::string refusal =
      http_library() == "pycurl"
          ? "HTTP response code said error (proxy http://***:***@127.0.0.1:"
          : "HTTP CONNECT 127.0.0.1:" + std::to_string(service.http_port()) + ": refused: 40";
  EXPECT_NE(reason.find(refusal), std::string::npos) << reason;
  row.observe("\"" + reason + "\"");
  EXPECT_EQ(service.state()["counts"]["discoveries"], 0);
  end_cleanly(*run, row);
}

TEST(NetworkFaults, ProxyThatDiesUnderAConnection) {
  if (!ProxyDaemon::available("socks5")) GTEST_SKIP() << "microsocks is not installed";
  ServiceProcess service;
  auto proxy = std::make_unique<ProxyDaemon>("socks5", "sockuser", "sockpass");
  ASSERT_TRUE(proxy->started());
  const int port = proxy->port();
  Row row("SOCKS5 proxy killed under a live connection, then restarted",
          "disconnect, wait 3000ms; handshake through the new proxy");
  auto run = start_connected(service, proxy->launch_args());
  ASSERT_TRUE(run);
  const int before = run->handshakes();
  const int disconnects = run->disconnects();
  const std::size_t waits = run->reconnect_waits_ms().size();
  proxy->kill();
  const std::string reason = run->wait_disconnect(disconnects + 1);
  EXPECT_FALSE(reason.empty()) << run->out();
  const int wait = reconnect_wait(*run, waits);
  EXPECT_EQ(wait, 3000);
  row.observe("\"" + reason + "\", wait " + std::to_string(wait) + "ms");
  proxy = std::make_unique<ProxyDaemon>("socks5", "sockuser", "sockpass", port);
  ASSERT_TRUE(proxy->started());
  const bool ok = run->wait_handshake_after(before);
  EXPECT_TRUE(ok) << run->out();
  row.observe(ok ? "handshaked again" : "no handshake");
  end_cleanly(*run, row);
}

TEST(NetworkFaults, ProxyThatStalls) {
  if (!ProxyDaemon::available("http")) GTEST_SKIP() << "tinyproxy is not installed";
  ServiceProcess service(kFastHeartbeat);
  ProxyDaemon proxy("http");
  ASSERT_TRUE(proxy.started());
  Row row("HTTP proxy stops answering (SIGSTOP) under a live connection",
          "listener deadline (2s) ends the link; the next discovery waits; handshake once the "
          "proxy answers again");
  auto run = start_connected(service, proxy.launch_args());
  ASSERT_TRUE(run);
  const int before = run->handshakes();
  const int disconnects = run->disconnects();
  const int finding = count_of(run->out(), "CLIENT_FINDING_SERVER");
  proxy.stop_responding();
  const std::string reason = run->wait_disconnect(disconnects + 1);
  EXPECT_NE(reason.find("no data within 2.0s"), std::string::npos) << run->out();
  row.observe("\"" + reason + "\"");
  // The next attempt's discovery goes into the stalled proxy.
  EXPECT_TRUE(run->wait_out("CLIENT_FINDING_SERVER", finding + 1));
  EXPECT_EQ(run->handshakes(), before);
  proxy.resume();
  const bool ok = run->wait_handshake_after(before);
  EXPECT_TRUE(ok) << run->out();
  row.observe(ok ? "handshaked again after resume" : "no handshake");
  end_cleanly(*run, row);
}

}  // namespace
}  // namespace quillpost::faults
