// The service-control pipe served for real from a host on a temporary state home, and
// its two clients.
#include "daemon/servicehost/service_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "client/service_control.hpp"
#include "platform/threads.hpp"
#include "proto/json.hpp"
#include "runtime/registry/registry.hpp"
#include "store/perch/perch.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "wire/local/envelope.hpp"

namespace qel::daemon::servicehost {
namespace service_pipe_test {

namespace fs = std::filesystem;
namespace msg = wire::msg;
using namespace std::chrono_literals;
using platform::IoKind;

// A server that never closes shows as a failed read here, not as a hung test.
void bound_pipe_reads(const platform::LocalStream& s) {
  timeval tv{};
  tv.tv_sec = 10;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

wire::Envelope pipe_frame(std::string kind, std::string_view payload_json) {
  auto v = proto::json::parse_value(payload_json);
  EXPECT_TRUE(v) << payload_json;
  return wire::Envelope::make(std::move(kind), v ? *v : proto::json::JsonValue{});
}

// The kind and the payload as they crossed the pipe.
std::string pipe_text(const wire::Envelope& env) { return env.kind + " " + proto::json::to_compact(env.payload); }

ServiceStatus pipe_row(std::string option, std::optional<std::string> start, bool supervised) {
  ServiceStatus s;
  s.option = std::move(option);
  s.start = std::move(start);
  s.supervised = supervised;
  return s;
}

class ServicePipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    test::make_daemon_home(dir_.path(), env_);
    pipe_ = client::service_socket_name();
    adapter("beta", "sleep infinity", "boot");
    adapter("later", "sleep infinity", "bind");
    adapter("plain", "", "");
    host_ = new_host();
  }
  void TearDown() override {
    stop_serving();
    if (host_) host_->stop_all();
  }

  // Registers `name`; an empty command declares no service.
  void adapter(const std::string& name, const std::string& command, const std::string& start) {
    std::string manifest = "[adapter]\nname = \"" + name +
                           "\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n"
                           "[session.self]\ncommand = \"true\"\n";
    if (!command.empty())
      manifest += "[service]\ncommand = \"" + command + "\"\nstart = \"" + start + "\"\nstop_grace_ms = 500\n";
    const auto src = dir_.write(fs::path("src") / name / "manifest.toml", manifest).parent_path();
    auto r = runtime::registry::register_adapter(store::perch::adapters_dir(), src, 1);
    ASSERT_TRUE(r) << r.error().display();
  }
  // A running supervisor whose option no registered adapter declares.
  void supervise_undeclared(const std::string& option) {
    Service s;
    s.command = "sleep infinity";
    s.stop_grace_ms = 500;
    auto r = host_->ensure_started(option, "gamma", dir_.path().string(), s, store::perch::services_dir_for(option),
                                   service_policy);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
  }

  void serve() {
    server_ = std::jthread([pipe = pipe_, host = host_](std::stop_token stop) { serve_pipe(pipe, host, stop); });
    ASSERT_TRUE(test::wait_until([&] { return client::ipc::dial_local_server(pipe_).has_value(); }, 10s));
  }
  void stop_serving() {
    if (!server_.joinable()) return;
    server_.request_stop();
    server_.join();
  }
  platform::LocalStream connection() {
    auto s = client::ipc::dial_local_server(pipe_);
    EXPECT_TRUE(s) << (s ? "" : s.error().text);
    if (!s) return {};
    bound_pipe_reads(*s);
    return *s;
  }

  test::TempDir dir_{"qel-svcp"};
  test::EnvGuard env_;
  std::string pipe_;
  std::shared_ptr<Host> host_;
  std::jthread server_;
};

TEST_F(ServicePipe, StatusListsDeclaredThenUndeclaredRowsAndOnlyMatchesTheAdapterPart) {
  supervise_undeclared("gamma:extra");
  serve();
  const auto beta = pipe_row("beta", "boot", false);
  const auto later = pipe_row("later", "bind", false);
  const auto gamma = pipe_row("gamma:extra", std::nullopt, true);
  struct Case {
    std::optional<std::string> only;
    std::vector<ServiceStatus> rows;
  };
  const Case cases[] = {
      {std::nullopt, {beta, later, gamma}},
      {"beta", {beta}},
      {"gamma", {gamma}},
      {"gamma:extra", {}},
      {"plain", {}},
      {"nosuch", {}},
  };
  for (const auto& c : cases) {
    const std::string label = c.only.value_or("<all>");
    auto r = client::servicehost::request(pipe_, c.only);
    ASSERT_TRUE(r) << label << ": " << r.error().text;
    EXPECT_EQ(*r, c.rows) << label;
    auto within = client::servicehost::request_within(pipe_, c.only, 5s);
    ASSERT_TRUE(within) << label << ": " << within.error().text;
    EXPECT_EQ(*within, c.rows) << label;
  }
}

TEST_F(ServicePipe, ReconcileAnswersOneOutcomePerServiceOfThatAdapter) {
  serve();
  struct Step {
    std::string adapter;
    std::vector<OptionOutcome> outcomes;
  };
  const Step steps[] = {
      {"beta", {{"beta", ServiceOutcome::Started, std::nullopt}}},
      {"beta", {{"beta", ServiceOutcome::AlreadyRunning, std::nullopt}}},
      {"later", {{"later", ServiceOutcome::BindDeferred, std::nullopt}}},
      {"plain", {}},
      {"nosuch", {}},
  };
  for (const auto& s : steps) {
    auto r = client::servicehost::request_reconcile(pipe_, s.adapter);
    ASSERT_TRUE(r) << s.adapter << ": " << r.error().text;
    EXPECT_EQ(*r, s.outcomes) << s.adapter;
  }
  EXPECT_TRUE(host_->is_supervised("beta"));
  auto rows = client::servicehost::request(pipe_, "beta");
  ASSERT_TRUE(rows) << rows.error().text;
  EXPECT_EQ(*rows, std::vector<ServiceStatus>{pipe_row("beta", "boot", true)});

  // No adapter of that name: nothing to report, and its leftover supervisor is stopped.
  supervise_undeclared("gamma:extra");
  auto gone = client::servicehost::request_reconcile(pipe_, "gamma");
  ASSERT_TRUE(gone) << gone.error().text;
  EXPECT_TRUE(gone->empty());
  EXPECT_FALSE(host_->is_supervised("gamma:extra"));
  EXPECT_TRUE(host_->is_supervised("beta"));
}

TEST_F(ServicePipe, RequestsWrittenBackToBackGetOneReplyEachInOrder) {
  serve();
  auto odd_version = wire::envelope_of(msg::AdapterServiceStatusReq{"plain"});
  odd_version.protocol_version = 7;  // not examined
  struct Exchange {
    wire::Envelope request;
    std::string reply;
  };
  const Exchange exchanges[] = {
      {wire::envelope_of(msg::AdapterServiceStatusReq{}),
       R"(adapter_service_status_report {"services":[)"
       R"({"option":"beta","start":"boot","supervised":false,"held":false,"latch":"none"},)"
       R"({"option":"later","start":"bind","supervised":false,"held":false,"latch":"none"}]})"},
      {wire::envelope_of(msg::AdapterServiceStatusReq{"later"}),
       R"(adapter_service_status_report {"services":[)"
       R"({"option":"later","start":"bind","supervised":false,"held":false,"latch":"none"}]})"},
      {wire::envelope_of(msg::AdapterServiceReconcileReq{"later"}),
       R"(adapter_service_reconciled {"outcomes":[{"option":"later","outcome":"bind_deferred"}]})"},
      {odd_version, R"(adapter_service_status_report {"services":[]})"},
      {wire::envelope_of(msg::AdapterServiceReconcileReq{"nosuch"}), R"(adapter_service_reconciled {"outcomes":[]})"},
  };
  auto s = connection();
  ASSERT_TRUE(s.valid());
  for (const auto& e : exchanges) ASSERT_TRUE(client::ipc::write_envelope(s, e.request));
  for (const auto& e : exchanges) {
    auto got = client::ipc::read_envelope(s);
    ASSERT_TRUE(got) << e.reply << ": " << got.error().text;
    EXPECT_EQ(got->protocol_version, 1u);
    EXPECT_EQ(pipe_text(*got), e.reply);
  }
  // Still open for more.
  ASSERT_TRUE(client::ipc::write_envelope(s, wire::envelope_of(msg::AdapterServiceStatusReq{"nosuch"})));
  auto more = client::ipc::read_envelope(s);
  ASSERT_TRUE(more) << more.error().text;
  EXPECT_EQ(pipe_text(*more), R"(adapter_service_status_report {"services":[]})");
}

TEST_F(ServicePipe, AnUnknownKindIsLoggedAndClosesTheConnectionWithoutAReply) {
  serve();
  for (const std::string kind : {"adapter_service_frobnicate", "adapter_service_status_report", "hello"}) {
    auto s = connection();
    ASSERT_TRUE(s.valid());
    // A good request first: the connection is live up to the unknown one.
    ASSERT_TRUE(client::ipc::write_envelope(s, wire::envelope_of(msg::AdapterServiceStatusReq{"nosuch"})));
    ASSERT_TRUE(client::ipc::read_envelope(s)) << kind;
    ::testing::internal::CaptureStderr();
    auto w = client::ipc::write_envelope(s, pipe_frame(kind, "{}"));
    auto after = client::ipc::read_envelope(s);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(w) << kind;
    ASSERT_FALSE(after) << kind << " got a reply: " << pipe_text(*after);
    EXPECT_EQ(after.error().kind, IoKind::UnexpectedEof) << kind << ": " << after.error().text;
    EXPECT_EQ(err, "SERVICE_CONTROL_UNKNOWN_OP:" + kind + " — closing the connection\n");
  }
}

TEST_F(ServicePipe, AnUndecodableRequestOrAMissingHelloClosesTheConnectionSilently) {
  serve();
  struct Case {
    bool hello;
    std::string kind;
    std::string payload;
  };
  const Case cases[] = {
      {true, "adapter_service_status", R"({"only":7})"},
      {true, "adapter_service_status", R"("later")"},
      {true, "adapter_service_reconcile", "{}"},
      {true, "adapter_service_reconcile", R"({"adapter":["later"]})"},
      {false, "adapter_service_status", "{}"},
  };
  for (const auto& c : cases) {
    const std::string label = c.kind + " " + c.payload + (c.hello ? "" : " (no hello)");
    platform::LocalStream s;
    if (c.hello) {
      s = connection();
    } else {
      auto raw = client::ipc::connect_local_socket(pipe_);
      ASSERT_TRUE(raw) << raw.error().text;
      s = *raw;
      bound_pipe_reads(s);
    }
    ASSERT_TRUE(s.valid()) << label;
    ::testing::internal::CaptureStderr();
    auto w = client::ipc::write_envelope(s, pipe_frame(c.kind, c.payload));
    auto after = client::ipc::read_envelope(s);
    const auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(w) << label;
    ASSERT_FALSE(after) << label << " got a reply: " << pipe_text(*after);
    EXPECT_EQ(after.error().kind, IoKind::UnexpectedEof) << label << ": " << after.error().text;
    EXPECT_EQ(err, "") << label;
  }
}

// The server returns only once its connection threads are gone: an open connection is
// ended by the stop, and nothing holds the host any longer.
TEST_F(ServicePipe, AStopEndsTheOpenConnectionsBeforeTheServerReturns) {
  serve();
  auto s = connection();
  ASSERT_TRUE(s.valid());
  ASSERT_TRUE(client::ipc::write_envelope(s, wire::envelope_of(msg::AdapterServiceStatusReq{"nosuch"})));
  ASSERT_TRUE(client::ipc::read_envelope(s));
  stop_serving();
  EXPECT_EQ(host_.use_count(), 1);
  auto after = client::ipc::read_envelope(s);
  ASSERT_FALSE(after) << pipe_text(*after);
  EXPECT_EQ(after.error().kind, IoKind::UnexpectedEof) << after.error().text;
}

// Before the server binds and once its stop has ended it, nobody is listening.
TEST_F(ServicePipe, WithNobodyServingBothClientsFailWithTheDialError) {
  for (const bool served_before : {false, true}) {
    if (served_before) {
      serve();
      ASSERT_TRUE(client::servicehost::request(pipe_, std::nullopt));
      stop_serving();
    }
    auto dial = client::ipc::dial_local_server(pipe_);
    ASSERT_FALSE(dial) << served_before;
    EXPECT_EQ(dial.error().kind, IoKind::NotFound) << served_before;
    auto status = client::servicehost::request(pipe_, std::nullopt);
    ASSERT_FALSE(status) << served_before;
    EXPECT_EQ(status.error().kind, dial.error().kind) << served_before;
    EXPECT_EQ(status.error().text, dial.error().text) << served_before;
    auto reconcile = client::servicehost::request_reconcile(pipe_, "beta");
    ASSERT_FALSE(reconcile) << served_before;
    EXPECT_EQ(reconcile.error().kind, dial.error().kind) << served_before;
    EXPECT_EQ(reconcile.error().text, dial.error().text) << served_before;
  }
}

TEST_F(ServicePipe, AStatusRequestNobodyAnswersTimesOutAtTheBoundGiven) {
  auto listener = client::ipc::bind_local_listener(pipe_);
  ASSERT_TRUE(listener) << listener.error().text;
  std::atomic<bool> asked{false};
  // Takes the request and keeps the connection open without a word until the end.
  std::jthread silent([&](std::stop_token stop) {
    std::stop_callback end(stop, [&] { listener->shutdown(); });
    auto s = listener->accept();
    if (!s || !client::ipc::expect_hello(*s, wire::Role::Brain)) return;
    auto req = client::ipc::read_envelope(*s);
    asked = req && req->kind == msg::AdapterServiceStatusReq::kind;
    (void)platform::threads::nap(stop, std::chrono::minutes(2));
  });
  // The server stays silent for minutes: the answer is the asker's own bound running out.
  auto r = client::servicehost::request_within(pipe_, std::nullopt, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::TimedOut);
  EXPECT_EQ(r.error().text, "the daemon did not answer within the service-control budget");
  EXPECT_TRUE(test::wait_until([&] { return asked.load(); }, 10s));
}

}  // namespace service_pipe_test
}  // namespace qel::daemon::servicehost
