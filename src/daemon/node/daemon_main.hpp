// The daemon: `node run` brings the node up in a fixed order, degrading piece by
// piece, serves the seed pipe on the calling thread until a stop request, then tears
// the brain down and returns.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qel::daemon {

class NetHost;

// Runs the daemon on the calling thread; returns after a stop (success), at once in
// the elevation cases, or with the seed pipe's error.
std::expected<void, std::string> run();

// The body of `node run` after its handler's own steps: run(), then "DAEMON_EXIT: ..."
// and 1 on an error, 0 on success.
int run_node();

// Leaves the terminal's session and points the standard streams at the null device.
void detach_console();
// When standard error is a pipe, points the standard streams at the null device so
// that no write blocks on a pipe whose reader has gone.
void drop_pipe_stdio();

// The node's network host comes from the network layer when it is linked in: it
// registers the starter here. Without one the daemon runs net-less and says so.
using NetHostStarter = std::function<std::expected<std::shared_ptr<NetHost>, std::string>(bool relays_disabled)>;
void set_net_host_starter(NetHostStarter starter);

// Loads daemon.json and the node key and starts the network host; none after a
// NET_BIND_FAIL line (or silently when the key cannot be had).
std::shared_ptr<NetHost> bring_up_net();

}  // namespace qel::daemon
