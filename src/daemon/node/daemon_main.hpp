// The daemon: `node run` brings the node up in a fixed order, degrading piece by
// piece, serves the seed pipe on the calling thread until a stop request, then tears
// the brain down and returns.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "daemon/sessions/sessions.hpp"

namespace qel::daemon {

class NetHost;

// What the executable plugs into its daemon, given to run(); an empty member keeps the
// daemon's own behaviour.
struct Seams {
  // The node's network host, from the network layer when it is linked in. Empty: the
  // daemon runs net-less and says so.
  std::function<qel::Result<std::shared_ptr<NetHost>, std::string>(bool relays_disabled)> net_host_starter;
  // Starts a session's translation child and its inject worker; the broker holds it.
  // Empty: the daemon's own translation host.
  StartTranslation start_translation;
};

// Runs the daemon on the calling thread with `seams`; returns after
// a stop (success), at once in the elevation cases, or with the seed pipe's error.
// Requesting `stop` ends the seed pipe as a stop request does and ends the loops
// run() started; without it (the daemon's own run) they last as long as the process.
qel::Result<void, std::string> run(const Seams& seams, std::stop_token stop = {});

// The body of `node run` after its handler's own steps: run(), then "DAEMON_EXIT: ..."
// and 1 on an error, 0 on success.
int run_node(const Seams& seams);

// Leaves the terminal's session and points the standard streams at the null device.
void detach_console();
// When standard error is a pipe, points the standard streams at the null device so
// that no write blocks on a pipe whose reader has gone.
void drop_pipe_stdio();

// What the daemon writes to standard error for an inbound-reachability warning: the
// tag, then the warning as it is (its line breaks kept), ending in a line feed.
std::string inbound_reachability_line(std::string_view warning);

// Loads daemon.json and the node key and starts the network host from the seams'
// starter; none after a NET_BIND_FAIL line (or silently when the key cannot be had).
std::shared_ptr<NetHost> bring_up_net(const Seams& seams);

}  // namespace qel::daemon
