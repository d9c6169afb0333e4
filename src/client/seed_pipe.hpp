// The seed pipe: the daemon's liveness and control pipe. One connection protocol
// serves four jobs: "ping"/"pong" (whether a daemon answers for this state home), the
// orderly stop, the seed map (a session identity handed from one command to a later
// one, keyed by the parent process id), and serve requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"
#include "platform/local_socket.hpp"
#include "platform/result.hpp"
#include "proto/json.hpp"
#include "wire/local/envelope.hpp"
#include "wire/local/msg_seedmap.hpp"

namespace qel::client::seedmap {

using platform::IoError;
using wire::msg::Seed;

// Entries live until taken, replaced by a put with the same parent pid, or the daemon
// stops; nothing is written to disk.
class SeedMap {
 public:
  void put(Seed seed);
  std::optional<Seed> take(std::uint32_t parent_pid);

 private:
  std::mutex mu_;
  std::map<std::uint32_t, Seed> seeds_;
};

// Carries out one serve request payload and gives the answer envelope ("serve_result").
using ServeHandler = std::function<wire::Envelope(const proto::json::JsonValue& payload)>;

// The answer when the daemon has no serve host: a refusal naming why.
wire::Envelope serve_unavailable();

// Binds the pipe and accepts on the calling thread, one thread per connection, until
// a stop is acknowledged (which shuts the listener). Returns the bind or accept error,
// or success after a stop; connections still open by then are cut and their threads
// joined first.
qel::Result<void, IoError> run_server(std::string_view pipe_name, std::shared_ptr<SeedMap> map,
                                        ServeHandler serve = {});

// The two halves of run_server: bind, then accept on the calling thread.
qel::Result<platform::LocalListener, IoError> bind_server(std::string_view pipe_name);
qel::Result<void, IoError> serve(platform::LocalListener& listener, std::shared_ptr<SeedMap> map,
                                   ServeHandler serve = {});

// Serves one connection until it ends; its error is read by nobody.
// A stop acknowledged on it is requested on `stop`.
qel::Result<void, IoError> serve_connection(platform::LocalStream conn, std::shared_ptr<SeedMap> map,
                                              std::stop_source stop, ServeHandler serve);

// Clients: dial with the hello, one envelope each way, close.
qel::Result<void, IoError> ping(std::string_view pipe_name);
// As ping, but each read and write on the connection gives up after `bound`
// (TimedOut), so a process that holds the pipe without answering cannot stall the
// caller.
qel::Result<void, IoError> ping_within(std::string_view pipe_name, std::chrono::milliseconds bound);
qel::Result<void, IoError> put_seed(std::string_view pipe_name, const Seed& seed);
qel::Result<std::optional<Seed>, IoError> take_seed(std::string_view pipe_name, std::uint32_t parent_pid);

// The stop barrier's bounds: the connect and each probe, and the probing after the
// acknowledgement.
struct StopBarrierBounds {
  std::chrono::milliseconds step = std::chrono::seconds(2);
  std::chrono::milliseconds probing = std::chrono::seconds(5);
};

// Sends "stop" until it is acknowledged, then pings until the daemon no longer
// answers: the connect and every probe are bounded by `step`, the probing by
// `probing` after the acknowledgement.
qel::Result<void, IoError> stop_barrier(std::string_view pipe_name, StopBarrierBounds bounds = {});

// Texts of the barrier's failures.
inline constexpr std::string_view connect_bound_text =
    "seed stop-path connect exceeded the bound (busy-name teardown window)";
inline constexpr std::string_view ping_bound_text =
    "seed ping exceeded the stop-barrier bound (busy-name teardown window)";
inline constexpr std::string_view kept_answering_text =
    "daemon acked stopping but kept answering past the stop barrier";

}  // namespace qel::client::seedmap
