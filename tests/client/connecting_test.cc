// One attempt: the account check, discovery, the connect under its watchdog,
// the connected state, and the gate on what may be sent.
#include <functional>

#include "client_harness.h"
#include "quillpost/host/runtime/comms/priority_queues.h"

namespace quillpost::client::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

Proxy socks_proxy() {
  return Proxy{"socks5", "proxy.test", "1080", std::make_pair("bob", "hunter2")};
}

TEST(WaitOver, IncompleteAccountGivesUpWithoutAnAttempt) {
  struct Row {
    std::optional<Account> account;
    std::string missing;
  };
  const std::vector<Row> rows = {
      {Account{std::nullopt, "key", std::nullopt}, "email"},
      {Account{"a@example.com", std::nullopt, std::nullopt}, "client_key"},
      {Account{"a@example.com", "", std::nullopt}, "client_key"},
      {Account{}, "email, client_key"},
      {std::nullopt, "email, client_key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.missing);
    HarnessOptions options;
    options.account = row.account;
    Harness h(options);
    const auto startup = h.self_sent(Client::WAIT_OVER);
    h.forget();
    h.client->receive(std::string(Client::WAIT_OVER), startup.back().message.payload);
    EXPECT_THAT(h.lines(logs::Level::warning),
                ElementsAre("Not connecting to server. Account is missing fields: " + row.missing));
    EXPECT_THAT(h.main_loop_reasons(), ElementsAre("No ClientKey. Unable to connect."));
    EXPECT_TRUE(std::holds_alternative<comms::Disconnected>(h.client->state()));
    EXPECT_THAT(h.workers->discoveries, IsEmpty());
    EXPECT_TRUE(h.system.log().empty());
    EXPECT_TRUE(h.system.delayed.empty());
  }
}

TEST(StartAttempt, EnginePicksTheDiscoveryWorker) {
  const std::vector<std::pair<std::string, comms::ServiceDiscoveryWorker>> rows = {
      {"pycurl", &comms::pycurl_service_discovery},
      {"requests", &comms::requests_service_discovery},
      {"PyCurl", &comms::requests_service_discovery},
      {"", &comms::requests_service_discovery},
  };
  for (const auto& [engine, worker] : rows) {
    SCOPED_TRACE(engine);
    HarnessOptions options;
    options.http_config.engine = engine;
    Harness h(options);
    h.to_service_discovery();
    ASSERT_EQ(h.workers->discoveries.size(), 1u);
    EXPECT_EQ(h.workers->discoveries[0].engine, worker);
  }
}

TEST(StartAttempt, EntersServiceDiscoveryAndStartsTheWorker) {
  Harness h;
  h.fire_wait_over();
  ASSERT_EQ(h.workers->discoveries.size(), 1u);
  const auto& call = h.workers->discoveries[0];
  const auto& state = h.state<comms::ServiceDiscovery>();
  EXPECT_EQ(state.connection_id, call.connection_id);
  EXPECT_EQ(state.server, call.url);
  EXPECT_EQ(state.timings.size(), 1u);
  EXPECT_THAT(call.url, MatchesRegex("http://discovery\\.test:8080/api/.*discover.*region=eu"));
  EXPECT_THAT(call.headers, ElementsAre(std::make_pair("User-Agent", "QuillPost/test")));
  EXPECT_EQ(call.mailbox, "service-discovery-mailbox-for-client");
  EXPECT_EQ(call.logs_dir, "/var/log/quillpost");
  EXPECT_THAT(call.connection_id,
              MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_THAT(h.lines(logs::Level::info),
              ::testing::Contains("DISCONNECTED --> SERVICE_DISCOVERY, " + call.url));
  EXPECT_THAT(h.lines(logs::Level::debug), ElementsAre("... it begins", "proxy_settings None"));
  EXPECT_THAT(h.gui_lines(), ElementsAre(GuiLog{GuiLogEvent::CLIENT_FINDING_SERVER,
                                                "Finding server with discovery.test:8080."}));
  EXPECT_EQ(h.statuses().back(),
            (comms::Connection{
                comms::ClientStatus::service_discovery, std::nullopt, {{"server", call.url}}}));
}

TEST(StartAttempt, ProxyIsNamedByTypeAndLoggedRedacted) {
  HarnessOptions options;
  options.http_config.proxy = socks_proxy();
  Harness h(options);
  h.fire_wait_over();
  EXPECT_THAT(h.gui_lines(),
              ElementsAre(GuiLog{GuiLogEvent::CLIENT_FINDING_SERVER,
                                 "Finding server with discovery.test:8080 using socks5 proxy."}));
  EXPECT_THAT(h.lines(logs::Level::debug),
              ::testing::Contains("proxy_settings socks5://***:***@proxy.test:1080"));
  for (const auto& line : h.all_lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos);
}

TEST(ServiceDiscovery, AnswerStartsTheConnectUnderAWatchdog) {
  Harness h;
  const auto id = h.to_service_discovery();
  h.forget();
  h.deliver(comms::SERVICE_DISCOVERY_OK, answer_for(id));
  const auto& state = h.state<comms::Connecting>();
  EXPECT_EQ(state.connection_id, id);
  EXPECT_EQ(state.timings.size(), 2u);
  EXPECT_EQ(state.service_discovery, answer_for(id));
  EXPECT_THAT(h.lines(logs::Level::info),
              ElementsAre("service discovery server.test:9000 v2, heartbeat [30, 90] 203.0.113.7",
                          "SERVICE_DISCOVERY -> CONNECTING " + id));
  EXPECT_THAT(h.gui_lines(), ElementsAre(GuiLog{GuiLogEvent::CLIENT_CONNECTING,
                                                "Connecting 203.0.113.7 -> server.test:9000."}));
  EXPECT_THAT(h.statuses(), ElementsAre(comms::Connection{comms::ClientStatus::connecting,
                                                          std::nullopt,
                                                          {{"address", {"server.test", 9000}},
                                                           {"remote_address", "203.0.113.7"}}}));
  ASSERT_EQ(h.workers->sockets.size(), 1u);
  const auto& call = h.workers->sockets[0];
  EXPECT_EQ(call.connection_id, id);
  EXPECT_EQ(call.address, "server.test");
  EXPECT_EQ(call.port, 9000);
  EXPECT_EQ(call.proxy, std::nullopt);
  EXPECT_EQ(call.mailbox, "listener-mailbox-for-client-" + id);
  const auto reminders = h.self_sent(Client::CONNECTING_REMINDER);
  ASSERT_EQ(reminders.size(), 1u);
  EXPECT_DOUBLE_EQ(reminders[0].delay, comms::CONNECT_TIMEOUT * 3);
  EXPECT_EQ(agent::payload_as<std::string>(reminders[0].message.payload), id);
}

TEST(ServiceDiscovery, ConnectOptionsFollowTheAnswerAndHttpSettings) {
  HarnessOptions options;
  options.http_config.ssl_verify = false;
  options.http_config.cacert_file = "/etc/ca.pem";
  options.http_config.proxy = socks_proxy();
  Harness h(options);
  const auto id = h.to_service_discovery();
  auto answer = answer_for(id);
  answer.tls = true;
  h.deliver(comms::SERVICE_DISCOVERY_OK, answer);
  ASSERT_EQ(h.workers->sockets.size(), 1u);
  const auto& call = h.workers->sockets[0];
  EXPECT_TRUE(call.options.tls.enabled);
  EXPECT_FALSE(call.options.tls.verify);
  EXPECT_EQ(call.options.tls.cacert_file, "/etc/ca.pem");
  EXPECT_EQ(call.proxy, socks_proxy());
  EXPECT_EQ(h.gui_lines().back().message,
            "Connecting 203.0.113.7 -> server.test:9000 using socks5 proxy.");
}

TEST(ServiceDiscovery, OverridesReplaceWhatTheSocketConnectsTo) {
  struct Row {
    std::string name;
    ServerAddress override_address;
    std::string address;
    std::int64_t port;
    std::vector<std::string> lines;
  };
  // Rows are added one by one: g++ 12 misreads an initializer list of
  // records holding optionals as maybe-uninitialised.
  std::vector<Row> rows;
  const auto add = [&](std::string name, std::optional<std::string> host,
                       std::optional<std::int64_t> port, std::string address,
                       std::int64_t expected_port, std::vector<std::string> lines) {
    ServerAddress override_address;
    override_address.host = std::move(host);
    override_address.port = port;
    rows.push_back(Row{std::move(name), std::move(override_address), std::move(address),
                       expected_port, std::move(lines)});
  };
  add("none", std::nullopt, std::nullopt, "server.test", 9000, {});
  add("empty", "", 0, "server.test", 9000, {});
  add("equal", "server.test", 9000, "server.test", 9000, {});
  add("address only", "127.0.0.1", std::nullopt, "127.0.0.1", 9000,
      {"service discovery address override: server.test -> 127.0.0.1"});
  add("both", "127.0.0.1", 7000, "127.0.0.1", 7000,
      {"service discovery address override: server.test -> 127.0.0.1",
       "service discovery port override: 9000 -> 7000"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HarnessOptions options;
    options.override_server_address = row.override_address;
    Harness h(options);
    const auto id = h.to_service_discovery();
    h.forget();
    h.deliver(comms::SERVICE_DISCOVERY_OK, answer_for(id));
    auto info = h.lines(logs::Level::info);
    ASSERT_EQ(info.size(), row.lines.size() + 2);
    info.resize(row.lines.size());
    EXPECT_EQ(info, row.lines);
    ASSERT_EQ(h.workers->sockets.size(), 1u);
    EXPECT_EQ(h.workers->sockets[0].address, row.address);
    EXPECT_EQ(h.workers->sockets[0].port, row.port);
    // What the user and the status see is the answer as received.
    EXPECT_EQ(h.gui_lines()[0].message, "Connecting 203.0.113.7 -> server.test:9000.");
    EXPECT_EQ(h.state<comms::Connecting>().service_discovery.address, "server.test");
  }
}

TEST(ServiceDiscovery, StaleAnswersAndFailuresChangeNothing) {
  HarnessOptions options;
  options.override_server_address = {"127.0.0.1", std::nullopt};
  Harness h(options);
  const auto id = h.to_service_discovery();
  h.forget();
  h.deliver(comms::SERVICE_DISCOVERY_OK, answer_for("other-id"));
  h.deliver(comms::SERVICE_DISCOVERY_FAIL, comms::ServiceDiscoveryFailPayload{"other-id", "down"});
  EXPECT_EQ(h.state<comms::ServiceDiscovery>().connection_id, id);
  EXPECT_THAT(h.lines(logs::Level::warning),
              ElementsAre("c-other-id no longer in service discovery",
                          "c-other-id no longer in service discovery"));
  // The override is applied before the check, so its line comes first.
  EXPECT_THAT(h.lines(logs::Level::info),
              ElementsAre("service discovery address override: server.test -> 127.0.0.1"));
  EXPECT_THAT(h.workers->sockets, IsEmpty());
  EXPECT_TRUE(h.system.delayed.empty());
  EXPECT_TRUE(h.system.log().empty());

  // A repeated answer for the right id after the state moved on is stale too.
  h.deliver(comms::SERVICE_DISCOVERY_OK, answer_for(id));
  ASSERT_TRUE(std::holds_alternative<comms::Connecting>(h.client->state()));
  h.forget();
  h.deliver(comms::SERVICE_DISCOVERY_OK, answer_for(id));
  EXPECT_THAT(h.workers->sockets, IsEmpty());
  EXPECT_THAT(h.lines(logs::Level::warning),
              ElementsAre("c-" + id + " no longer in service discovery"));
}

TEST(ServiceDiscovery, FailureOfTheCurrentAttemptDisconnects) {
  Harness h;
  const auto id = h.to_service_discovery();
  h.forget();
  h.deliver(comms::SERVICE_DISCOVERY_FAIL,
            comms::ServiceDiscoveryFailPayload{id, "HTTP 503 Service Unavailable"});
  EXPECT_EQ(h.state<comms::Disconnected>().reason, "HTTP 503 Service Unavailable");
  EXPECT_DOUBLE_EQ(h.self_sent(Client::WAIT_OVER).back().delay,
                   comms::ReconnectTimings::UNABLE_TO_CONNECT_SERVICE_DISCOVERY);
}

TEST(ConnectingComplete, SuccessStartsListenerWriterAndHeartbeat) {
  Harness h;
  const auto id = h.to_connecting();
  h.forget();
  std::shared_ptr<comms::Socket> sock = h.socket;
  h.deliver(
      comms::CONNECTING_COMPLETE,
      comms::ConnectingCompletePayload{id, comms::monotonic(), "connected", true,
                                       std::make_pair(sock, comms::Address{"10.0.0.5", 9443})});
  const auto& state = h.state<comms::Connected>();
  EXPECT_EQ(state.connection_id, id);
  EXPECT_EQ(state.timings.size(), 3u);
  EXPECT_EQ(state.heartbeat_interval, 30.0);
  EXPECT_EQ(state.socket, sock);
  EXPECT_FALSE(state.closed_event->is_set());
  EXPECT_EQ(state.write_queue->size(), 0u);
  EXPECT_THAT(
      h.lines(logs::Level::info),
      ElementsAre("c-" + id + " CONNECTING --> CONNECTED 192.0.2.10:50123 <-> 10.0.0.5:9443"));
  EXPECT_THAT(h.lines(logs::Level::debug),
              ElementsAre(MatchesRegex("c-" + id + " connecting duration [0-9]+ms"),
                          "c-" + id + " heartbeat enabled with 30s interval"));
  EXPECT_THAT(h.gui_lines(), ElementsAre(GuiLog{GuiLogEvent::CLIENT_CONNECTED,
                                                "Connected 203.0.113.7 -> 10.0.0.5:9443."}));
  EXPECT_THAT(h.statuses(), ElementsAre(comms::Connection{comms::ClientStatus::connected,
                                                          std::nullopt,
                                                          {{"address", {"10.0.0.5", 9443}},
                                                           {"local_address", {"192.0.2.10", 50123}},
                                                           {"remote_address", "203.0.113.7"}}}));
  ASSERT_EQ(h.workers->listeners.size(), 1u);
  EXPECT_EQ(h.workers->listeners[0].sock, sock);
  EXPECT_EQ(h.workers->listeners[0].timeout, 90.0);
  EXPECT_EQ(h.workers->listeners[0].mailbox, "listener-mailbox-for-client-" + id);
  ASSERT_EQ(h.workers->writers.size(), 1u);
  EXPECT_EQ(h.workers->writers[0].closed_event, state.closed_event);
  EXPECT_EQ(h.workers->writers[0].write_queue, state.write_queue);
  EXPECT_EQ(h.workers->writers[0].mailbox, "sender-mailbox-for-client-" + id);
  const auto reminders = h.self_sent(comms::HEARTBEAT_REMINDER);
  ASSERT_EQ(reminders.size(), 1u);
  EXPECT_DOUBLE_EQ(reminders[0].delay, 30.0);
  EXPECT_EQ(agent::payload_as<std::string>(reminders[0].message.payload), id);
}

TEST(ConnectingComplete, NoHeartbeatWithoutAPositiveInterval) {
  for (const auto& interval : {std::optional<double>(0.0), std::optional<double>()}) {
    Harness h;
    h.to_connected(interval);
    EXPECT_THAT(h.self_sent(comms::HEARTBEAT_REMINDER), IsEmpty());
    for (const auto& line : h.lines(logs::Level::debug)) {
      EXPECT_EQ(line.find("heartbeat enabled"), std::string::npos);
    }
    ASSERT_EQ(h.workers->listeners.size(), 1u);
    EXPECT_EQ(h.workers->listeners[0].timeout, 90.0);
  }
}

TEST(ConnectingComplete, FailureDisconnectsWithTheWorkersText) {
  Harness h;
  const auto id = h.to_connecting();
  h.forget();
  h.deliver(comms::CONNECTING_COMPLETE,
            comms::ConnectingCompletePayload{
                id, comms::monotonic(), "connect refused: 10.0.0.5:9443", false, std::nullopt});
  EXPECT_EQ(h.state<comms::Disconnected>().reason, "connect refused: 10.0.0.5:9443");
  EXPECT_DOUBLE_EQ(h.self_sent(Client::WAIT_OVER).back().delay,
                   comms::ReconnectTimings::UNABLE_TO_CONNECT);
  EXPECT_THAT(h.workers->listeners, IsEmpty());
}

TEST(ConnectingComplete, StaleSuccessIsDroppedAndItsSocketClosed) {
  Harness h;
  const auto id = h.to_connecting();
  h.deliver(Client::CONNECTING_REMINDER, id);  // the watchdog wins
  EXPECT_EQ(h.state<comms::Disconnected>().reason, "agent timeout tripped");
  EXPECT_DOUBLE_EQ(h.self_sent(Client::WAIT_OVER).back().delay, 0.0);
  h.forget();
  std::shared_ptr<comms::Socket> sock = h.socket;
  h.deliver(
      comms::CONNECTING_COMPLETE,
      comms::ConnectingCompletePayload{id, comms::monotonic(), "connected", true,
                                       std::make_pair(sock, comms::Address{"10.0.0.5", 9443})});
  EXPECT_TRUE(std::holds_alternative<comms::Disconnected>(h.client->state()));
  EXPECT_THAT(h.lines(logs::Level::warning),
              ElementsAre("c-" + id + " connected", "c-" + id + " DROPPING"));
  EXPECT_THAT(h.lines(logs::Level::debug),
              ElementsAre(MatchesRegex("c-" + id + " connecting duration [0-9]+ms")));
  EXPECT_TRUE(h.socket->is_closed());
  EXPECT_THAT(h.workers->listeners, IsEmpty());
  EXPECT_TRUE(h.system.log().empty());
}

TEST(ConnectingComplete, LateWatchdogDoesNothing) {
  Harness h;
  const auto id = h.to_connected();
  h.forget();
  h.deliver(Client::CONNECTING_REMINDER, id);
  h.deliver(Client::CONNECTING_REMINDER, std::string("other"));
  EXPECT_TRUE(std::holds_alternative<comms::Connected>(h.client->state()));
  EXPECT_THAT(h.all_lines(), IsEmpty());
  EXPECT_TRUE(h.system.log().empty());
}

TEST(ConnectingComplete, SocketThatDiesBeforeUseIsAFailedConnect) {
  Harness h;
  h.socket->fail_getsockname = true;
  h.to_connected();
  EXPECT_EQ(h.state<comms::Disconnected>().reason, "socket closed by peer");
  EXPECT_TRUE(h.socket->is_closed());
  EXPECT_DOUBLE_EQ(h.self_sent(Client::WAIT_OVER).back().delay,
                   comms::ReconnectTimings::UNABLE_TO_CONNECT);
  EXPECT_THAT(h.workers->listeners, IsEmpty());
}

TEST(Workers, AWorkerThatCannotStartEndsTheAttempt) {
  struct Row {
    std::string name;
    std::function<void(Harness&)> reach;  // the step just before the failing start
    std::function<void(Harness&)> step;
    std::string reason_start;
    double wait;
  };
  const std::vector<Row> rows = {
      {"discovery", [](Harness&) {}, [](Harness& h) { h.fire_wait_over(); },
       "unable to start service discovery: ",
       comms::ReconnectTimings::UNABLE_TO_CONNECT_SERVICE_DISCOVERY},
      {"connect", [](Harness& h) { h.to_service_discovery(); },
       [](Harness& h) {
         const auto id = h.state<comms::ServiceDiscovery>().connection_id;
         h.deliver(comms::SERVICE_DISCOVERY_OK, answer_for(id));
       },
       "unable to start connecting: ", comms::ReconnectTimings::UNABLE_TO_CONNECT},
      {"listener and writer", [](Harness& h) { h.to_connecting(); },
       [](Harness& h) {
         const auto id = h.state<comms::Connecting>().connection_id;
         std::shared_ptr<comms::Socket> sock = h.socket;
         h.deliver(comms::CONNECTING_COMPLETE,
                   comms::ConnectingCompletePayload{
                       id, comms::monotonic(), "connected", true,
                       std::make_pair(sock, comms::Address{"10.0.0.5", 9443})});
       },
       "unable to start the socket threads: ", comms::ReconnectTimings::UNABLE_TO_CONNECT},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    row.reach(h);
    h.workers->fail = true;
    const auto reminders = h.self_sent(Client::CONNECTING_REMINDER).size();
    row.step(h);
    const auto& reason = h.state<comms::Disconnected>().reason;
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->rfind(row.reason_start, 0), 0u) << *reason;
    EXPECT_DOUBLE_EQ(h.self_sent(Client::WAIT_OVER).back().delay, row.wait);
    EXPECT_EQ(h.self_sent(Client::CONNECTING_REMINDER).size(), reminders);
  }
}

TEST(SendServer, GateByState) {
  struct Row {
    std::string name;
    std::function<void(Harness&)> reach;
    std::string event;
    std::string warning;  // empty: queued
  };
  const std::string not_connected = "socket not connected -> dropping message ";
  const std::vector<Row> rows = {
      {"disconnected", [](Harness&) {}, "print_done", not_connected + "'print_done'"},
      {"discovering", [](Harness& h) { h.to_service_discovery(); }, "heartbeat",
       not_connected + "'heartbeat'"},
      {"connecting", [](Harness& h) { h.to_connecting(); }, "authenticate",
       not_connected + "'authenticate'"},
      {"connected, authenticate", [](Harness& h) { h.to_connected(); }, "authenticate", ""},
      {"connected, heartbeat", [](Harness& h) { h.to_connected(); }, "heartbeat", ""},
      {"connected, other", [](Harness& h) { h.to_connected(); }, "print_done",
       "socket not handshaked -> dropping message 'print_done'"},
      {"handshaked", [](Harness& h) { h.to_handshaked(); }, "print_done", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    row.reach(h);
    h.forget();
    h.client->send_server(row.event, {{"n", 1}});
    std::shared_ptr<comms::ServerSendQueue> queue;
    std::visit(
        [&](const auto& s) {
          if constexpr (requires { s.write_queue; }) queue = s.write_queue;
        },
        h.client->state());
    if (row.warning.empty()) {
      EXPECT_THAT(h.all_lines(), IsEmpty());
      ASSERT_TRUE(queue);
      const auto sent = queue->get(std::chrono::milliseconds(0));
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->msg, row.event);
      EXPECT_EQ(sent->payload, (nlohmann::ordered_json{{"n", 1}}));
    } else {
      EXPECT_THAT(h.lines(logs::Level::warning), ElementsAre(row.warning));
      if (queue) {
        EXPECT_EQ(queue->size(), 0u);
      }
    }
  }
}

// A server that stops reading leaves the writer stuck and the queue growing:
// the message that finds it full ends the link instead.
TEST(SendServer, AFullQueueEndsTheLink) {
  Harness h;
  h.to_handshaked();  // the fake writer never takes anything off the queue
  const auto queue = h.state<comms::Handshaked>().write_queue;
  for (std::size_t i = 0; i < comms::MAX_QUEUED_MESSAGES; ++i) {
    h.client->send_server("print_done", {{"n", i}});
  }
  ASSERT_TRUE(std::holds_alternative<comms::Handshaked>(h.client->state()));
  h.client->send_server(std::string(comms::HEARTBEAT), nlohmann::ordered_json::array());
  EXPECT_EQ(h.state<comms::Disconnected>().reason,
            "server stopped reading: 1000 messages waiting to be sent");
  EXPECT_DOUBLE_EQ(h.self_sent(Client::WAIT_OVER).back().delay, Client::SOCKET_ERROR_WAIT);
  EXPECT_TRUE(h.socket->is_closed());
  EXPECT_EQ(queue->size(), 0u);
}

}  // namespace
}  // namespace quillpost::client::testing
