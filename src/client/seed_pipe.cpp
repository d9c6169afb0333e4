/*
 * Keeps seeds by parent pid in one process and lets others store and take them over a local
 * socket. On the serving side, run_server binds, serve accepts, and serve_connection answers
 * envelopes in a loop; all connections share one SeedMap and one stop source. On the asking side,
 * ping, put_seed and take_seed each make a single exchange on a fresh connection. stop_barrier
 * asks the server to stop and then pings until nothing answers, relying on exchange to tell a
 * timeout from other errors.
 */
#include "client/seed_pipe.hpp"

#include <future>
#include <stop_token>
#include <thread>

#include "client/ipc.hpp"
#include "platform/proc/daemonize.hpp"
#include "platform/result.hpp"
#include "platform/threads.hpp"
#include "proto/json_build.hpp"
#include "wire/local/serve.hpp"

namespace qel::client::seedmap {

using platform::io_error;
using platform::IoKind;
using wire::Envelope;

void SeedMap::put(Seed seed) {
  std::lock_guard g(mu_);
  // Copied out before the seed is moved from. A second seed for the same pid replaces the first.
  auto key = seed.parent_pid;
  seeds_.insert_or_assign(key, std::move(seed));
}

// Taking removes the seed, so a second take for the same pid finds none until another put.
std::optional<Seed> SeedMap::take(std::uint32_t parent_pid) {
  std::lock_guard g(mu_);
  auto it = seeds_.find(parent_pid);
  if (it == seeds_.end()) return std::nullopt;
  Seed s = std::move(it->second);
  seeds_.erase(it);
  return s;
}

// The answer to a serve request when no handler was given. It is an ordinary ServeResult with
// outcome "refused", so the asker gets a reply and the connection stays open.
wire::Envelope serve_unavailable() {
  auto refusal = proto::json::make_object();
  proto::json::set(refusal, "outcome", proto::json::make_string("refused"));
  proto::json::set(refusal, "error", proto::json::make_string("serving is not available in this daemon: no serve host"));
  return Envelope::make(std::string(wire::serve::ServeResult::kind), std::move(refusal));
}

namespace {

template <class Rec>
qel::Result<void, IoError> write(const platform::LocalStream& s, const Rec& rec) {
  return ipc::write_envelope(s, wire::envelope_of(rec));
}

// One envelope out and one back on a fresh connection; a stop requested on `stop` cuts
// the connection.
qel::Result<Envelope, IoError> exchange(std::string_view pipe_name, Envelope out,
                                          std::optional<std::chrono::milliseconds> bound = std::nullopt,
                                          std::stop_token stop = {}) {
  auto s = ipc::connect_local_socket(pipe_name);
  if (!s) return std::unexpected(s.error());
  // Holds its own copy of the stream and shuts it down from the thread that requests the stop,
  // which ends a read blocked below. A stop requested earlier runs it at once, and the hello then
  // fails.
  std::stop_callback cut(stop, [c = *s] { c.shutdown_both(); });
  // Set after the connect, so it bounds the hello, the write and the read but not the connect
  // itself.
  if (bound) {
    if (auto t = platform::daemonize::set_io_timeout(s->fd(), static_cast<std::uint32_t>(bound->count())); !t)
      return std::unexpected(t.error());
  }
  // A socket timeout surfaces as WouldBlock. It becomes TimedOut because stop_barrier takes
  // TimedOut for a server that is still there and other errors for one that is gone.
  auto timed = [&](IoError e) {
    if (bound && e.is(IoKind::WouldBlock)) return io_error(IoKind::TimedOut, "seed pipe did not answer within " +
                                                                                 std::to_string(bound->count()) + "ms");
    return e;
  };
  if (auto h = ipc::send_hello(*s, wire::Role::Brain); !h) return std::unexpected(timed(h.error()));
  if (auto w = ipc::write_envelope(*s, out); !w) return std::unexpected(timed(w.error()));
  auto in = ipc::read_envelope(*s);
  s->shutdown_both();
  if (!in) return std::unexpected(timed(in.error()));
  return std::move(*in);
}

qel::Result<void, IoError> expect_pong(qel::Result<Envelope, IoError> answer) {
  if (!answer) return std::unexpected(answer.error());
  if (!wire::is<wire::msg::Pong>(*answer)) return std::unexpected(io_error(IoKind::InvalidData, "expected pong"));
  return {};
}

// None means the time ran out, and the future can be waited on again. Once a value is returned the
// future is spent.
template <class R>
std::optional<R> wait_for(std::future<R>& f, std::chrono::steady_clock::duration d) {
  if (f.wait_for(d) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// One ping on its own thread; a receiver that stopped waiting is no concern.
void seed_ping_thread_body(const std::string& seed_name,
                           const std::shared_ptr<std::promise<qel::Result<void, IoError>>>& out,
                           std::stop_token stop) {
  // Sent without a time bound: only an answer, an error or the stop token ends it. The waiting
  // side applies its own limit through wait_for.
  auto r = expect_pong(exchange(seed_name, wire::envelope_of(wire::msg::PingReq{}), std::nullopt, std::move(stop)));
  try {
    out->set_value(std::move(r));
  } catch (...) {
    // Already satisfied: nobody reads it.
  }
}

}  // namespace

// Needs the hello first, then answers requests in the order they arrive until the stream ends, a
// stop is asked for or something fails. An error ends this connection only, as serve discards the
// result.
qel::Result<void, IoError> serve_connection(platform::LocalStream conn, std::shared_ptr<SeedMap> map,
                                              std::stop_source stop, ServeHandler serve) {
  if (auto h = ipc::expect_hello(conn, wire::Role::Brain); !h) return std::unexpected(h.error());
  for (;;) {
    auto env = ipc::read_envelope(conn);
    if (!env) return {};  // the end of the stream or a broken one: quietly done
    if (wire::is<wire::msg::PingReq>(*env)) {
      if (auto w = write(conn, wire::msg::Pong{}); !w) return std::unexpected(w.error());
    } else if (wire::is<wire::msg::StopReq>(*env)) {
      // The acknowledgement goes out before the shutdown and the stop request, because
      // stop_barrier waits for it before it starts probing.
      if (auto w = write(conn, wire::msg::Stopping{}); !w) return std::unexpected(w.error());
      conn.shutdown_both();
      // Shuts the listener: the accept loop ends.
      stop.request_stop();
      return {};
    } else if (wire::is<Seed>(*env)) {
      auto seed = wire::read_msg<Seed>(env->payload);
      if (!seed) return std::unexpected(io_error(IoKind::InvalidData, seed.error().text()));
      // The map takes the original, so the reply needs a copy made beforehand.
      Seed copy = *seed;
      map->put(std::move(*seed));
      if (auto w = write(conn, wire::msg::SeedResult{copy}); !w)
        return std::unexpected(w.error());
    } else if (wire::is<wire::msg::TakeReq>(*env)) {
      auto req = wire::read_msg<wire::msg::TakeReq>(env->payload);
      if (!req) return std::unexpected(io_error(IoKind::InvalidData, req.error().text()));
      // A pid without a seed is still answered, with an empty SeedResult, which take_seed returns
      // as none and not as an error.
      auto taken = map->take(req->parent_pid);
      if (auto w = write(conn, wire::msg::SeedResult{taken}); !w)
        return std::unexpected(w.error());
    } else if (wire::is<wire::serve::ServeRequest>(*env)) {
      Envelope answer = serve ? serve(env->payload) : serve_unavailable();
      if (auto w = ipc::write_envelope(conn, answer); !w) return std::unexpected(w.error());
    }
    // Any other kind is dropped unanswered.
  }
}

qel::Result<platform::LocalListener, IoError> bind_server(std::string_view pipe_name) {
  return ipc::bind_local_listener(pipe_name);
}

qel::Result<void, IoError> serve(platform::LocalListener& listener, std::shared_ptr<SeedMap> map,
                                   ServeHandler serve_handler) {
  // Copies of a stop_source share one state, so the copy given to each connection can end the
  // accept loop that watches this token.
  std::stop_source stop;
  auto ended = platform::threads::serve_each(
      listener, stop.get_token(), "", [map, stop, serve_handler](platform::LocalStream c, std::stop_token) {
        (void)serve_connection(std::move(c), map, stop, serve_handler);
      });
  // The accept loop hands back an error however it ended; after a requested stop that is the
  // normal way out.
  if (stop.stop_requested()) return {};
  return std::unexpected(std::move(ended));
}

// Blocks until a stop request or a listener failure. The listener lives in this frame, so it
// outlasts the accept loop.
qel::Result<void, IoError> run_server(std::string_view pipe_name, std::shared_ptr<SeedMap> map,
                                        ServeHandler serve_handler) {
  auto listener = bind_server(pipe_name);
  if (!listener) return std::unexpected(listener.error());
  return serve(*listener, std::move(map), std::move(serve_handler));
}

qel::Result<void, IoError> ping(std::string_view pipe_name) {
  return expect_pong(exchange(pipe_name, wire::envelope_of(wire::msg::PingReq{})));
}

// A server that accepts but stays silent gives TimedOut; a failed connect keeps its own error.
qel::Result<void, IoError> ping_within(std::string_view pipe_name, std::chrono::milliseconds bound) {
  return expect_pong(exchange(pipe_name, wire::envelope_of(wire::msg::PingReq{}), bound));
}

// The server replies after storing, so once this returns without error a take_seed for that pid
// can find the seed.
qel::Result<void, IoError> put_seed(std::string_view pipe_name, const Seed& seed) {
  auto answer = exchange(pipe_name, wire::envelope_of(seed));
  if (!answer) return std::unexpected(answer.error());
  return {};
}

qel::Result<std::optional<Seed>, IoError> take_seed(std::string_view pipe_name, std::uint32_t parent_pid) {
  auto answer = exchange(pipe_name, wire::envelope_of(wire::msg::TakeReq{parent_pid}));
  if (!answer) return std::unexpected(answer.error());
  auto result = wire::read_msg<wire::msg::SeedResult>(answer->payload);
  if (!result) return std::unexpected(io_error(IoKind::InvalidData, result.error().text()));
  return std::move(result->seed);
}

// Returns success only once a ping fails with something other than a timeout. The steps are a dial
// limited by bounds.step, a stop request with its acknowledgement, and repeated pings for up to
// bounds.probing.
qel::Result<void, IoError> stop_barrier(std::string_view pipe_name, StopBarrierBounds bounds) {
  using namespace std::chrono_literals;
  // The helper threads may outlive this call, so they capture an owned copy and not the caller's
  // view.
  std::string name(pipe_name);

  // Shared with the dialing thread, so a dial that finishes after the timeout still has a promise
  // to set.
  auto dialed = std::make_shared<std::promise<qel::Result<platform::LocalStream, IoError>>>();
  auto dial_future = dialed->get_future();
  // The dial ends by itself (a connect and a hello); a late one lands unread.
  auto dialing = platform::threads::process_crew().start(
      "", [dialed, name] { dialed->set_value(ipc::dial_local_server(name)); });
  if (!dialing) return std::unexpected(dialing.error());
  auto conn = wait_for(dial_future, bounds.step);
  if (!conn) return std::unexpected(io_error(IoKind::TimedOut, std::string(connect_bound_text)));
  if (!*conn) return std::unexpected(conn->error());

  platform::LocalStream s = std::move(**conn);
  if (auto w = write(s, wire::msg::StopReq{}); !w) return std::unexpected(w.error());
  auto ack = ipc::read_envelope(s);
  if (!ack) return std::unexpected(ack.error());
  if (!wire::is<wire::msg::Stopping>(*ack)) return std::unexpected(io_error(IoKind::InvalidData, "expected stopping ack"));
  s.shutdown_both();

  // Counted from the acknowledgement, so time spent on the dial does not shorten the probing.
  const auto deadline = std::chrono::steady_clock::now() + bounds.probing;
  for (;;) {
    // A promise is set once and its future read once, so each round needs a new pair. An earlier
    // ping that answers late then cannot be taken for this round's result.
    auto probe = std::make_shared<std::promise<qel::Result<void, IoError>>>();
    auto probe_future = probe->get_future();
    // A ping left unanswered is cut when the process ends.
    auto pinging = platform::threads::process_crew().start(
        "", [name, probe](std::stop_token st) { seed_ping_thread_body(name, probe, std::move(st)); });
    std::optional<qel::Result<void, IoError>> got;
    if (pinging)
      got = wait_for(probe_future, bounds.step);
    else
      got = ping_within(name, bounds.step);  // no thread for it: the same bound on this one
    qel::Result<void, IoError> outcome =
        got ? *got : std::unexpected(io_error(IoKind::TimedOut, std::string(ping_bound_text)));
    // A pong and a timeout both mean that something still holds the socket.
    if (!outcome && !outcome.error().is(IoKind::TimedOut)) return {};
    // Checked after the probe, so even a probing time of 0 makes one attempt. A round begun just
    // before the deadline runs to its end: with a 500 ms step and 2000 ms of probing, the call can
    // last about 2500 ms after the acknowledgement.
    if (std::chrono::steady_clock::now() >= deadline)
      return std::unexpected(io_error(IoKind::TimedOut, std::string(kept_answering_text)));
    // Quick pongs would otherwise turn this into a tight loop that starts a thread each round.
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace qel::client::seedmap
