#include "cli/route/broker_helpers.hpp"

#include <chrono>

#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "client/session_liveness.hpp"
#include "platform/clock.hpp"
#include "platform/result.hpp"

namespace qel::cli {

qel::Result<client::BrokerClient, std::string> connect_broker() {
  using namespace std::chrono_literals;
  auto b = client::BrokerClient::cold_start_pump(client::broker_socket_name(), platform::clock::now_ms(),
                                          std::chrono::nanoseconds(10s), client::pump::trace_disabled());
  if (!b) return std::unexpected("broker connect: " + b.error().text);
  return std::move(*b);
}

qel::Result<client::BrokerClient, std::string> connect_broker_polled() {
  using namespace std::chrono_literals;
  auto b = client::BrokerClient::connect_polled(client::broker_socket_name(), platform::clock::now_ms(),
                                                std::chrono::nanoseconds(10s));
  if (!b) return std::unexpected("broker connect: " + b.error().text);
  return std::move(*b);
}

std::optional<wire::msg::SessionInfo> find_hosted_session(client::BrokerClient& conn, std::string_view endpoint) {
  auto reply = client::list_sessions(conn);
  if (!reply) return std::nullopt;
  for (const auto& s : reply->sessions) {
    if (s.endpoint == endpoint) return s;
  }
  return std::nullopt;
}

SessionLiveness hosted_session_liveness(client::BrokerClient& conn, std::string_view endpoint) {
  auto s = find_hosted_session(conn, endpoint);
  if (!s) return SessionLiveness::Unknown;
  return client::broker::client_tree_dead(s->pid, !s->adapter.empty(), s->spawned_ms_ago) ? SessionLiveness::Dead
                                                                                   : SessionLiveness::Live;
}

}  // namespace qel::cli
