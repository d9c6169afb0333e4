// `qel node refresh`: restart the daemon's coordinator in place.
#include "cli/commands/node/defs_node.hpp"
#include "cli/core/output.hpp"
#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "platform/clock.hpp"

namespace qel::cli {

const argparse::Form<NodeRefresh>& verb_form(std::type_identity<NodeRefresh>) {
  static const auto f = argparse::form<NodeRefresh>(
      argparse::cmd("refresh").about(
          "Restart the daemon's coordinator process in place — no binary change, no stop/start. Hosted terminals "
          "and the network layer keep running untouched; only the coordinator cycles. The recovery verb for a "
          "stuck coordinator (e.g. endpoint bringup wedged) that previously needed a full `daemon stop`/`start` "
          "killing every hosted session"),
      {});
  return f;
}

int verb_run(const NodeRefresh&, const Invocation&) {
  if (!client::is_running()) {
    proto::oneline::emit("DAEMON_NOT_RUNNING: nothing to refresh \xE2\x80\x94 `qel node start` brings it up fresh");
    return 1;
  }
  auto b = client::BrokerClient::connect(client::broker_socket_name(), platform::clock::now_ms());
  if (!b) {
    proto::oneline::emit("DAEMON_REFRESH_FAIL:" + b.error().text);
    return 1;
  }
  auto r = client::request_brain_restart(*b);
  if (!r) {
    proto::oneline::emit("DAEMON_REFRESH_FAIL:" + r.error().text);
    return 1;
  }
  if (!*r) {
    proto::oneline::emit(
        "DAEMON_REFRESH_NOT_HONORED: the daemon accepted the request but has no supervisor to cycle its coordinator "
        "(an older or unmanaged daemon) \xE2\x80\x94 use `qel node stop` then `qel node start` instead (hosted "
        "sessions come back automatically).");
    return 1;
  }
  print_stdout(
      "Daemon coordinator restarted in place \xE2\x80\x94 hosted sessions and connections were not touched. Run "
      "`qel node status` to confirm.\n");
  return 0;
}

}  // namespace qel::cli
