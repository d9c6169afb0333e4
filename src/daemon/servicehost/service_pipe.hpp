// The service-control pipe: status and reconcile requests from other processes of the
// machine, answered from the adapter service host.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "daemon/servicehost/host.hpp"
#include "platform/local_socket.hpp"

namespace qel::daemon::servicehost {

// Binds `pipe_name` and serves one thread per connection until `stop` or an accept
// failure; the open connections are then shut and their threads joined before it
// returns. A pipe that cannot be bound ends the server without a line.
void serve_pipe(std::string pipe_name, std::shared_ptr<Host> host, std::stop_token stop);

// One connection's request loop: any number of requests, one reply each, in order.
void serve_connection(platform::LocalStream stream, Host& host);

}  // namespace qel::daemon::servicehost
