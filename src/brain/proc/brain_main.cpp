#include "brain/proc/brain_main.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "brain/livehost/livehost.hpp"
#include "brain/pump/index_writer.hpp"
#include "client/psyche/pulse.hpp"
#include "client/psyche/turn_output.hpp"
#include "brain/pump/activity_flip.hpp"
#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/launch.hpp"
#include "client/pipe_names.hpp"
#include "platform/clock.hpp"
#include "platform/io_error.hpp"
#include "platform/memory.hpp"
#include "platform/threads.hpp"
#include "proto/oneline.hpp"
#include "proto/version.hpp"

namespace qel::brain::proc {

using proto::oneline::emit;
using Clock = std::chrono::steady_clock;
using client::BrokerClient;

namespace {

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

std::string id_list(const std::vector<std::uint64_t>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

using platform::threads::Crew;

// A thread the system will not give ends the brain as it always has: with the
// exception a thread's construction throws.
template <class F>
void start_thread(Crew& crew, F&& body) {
  if (!crew.start("", std::forward<F>(body)))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// One consumer's thread: a worker that returns (its broker connection lost, say) is
// started again after a pause that grows to a few seconds.
void start_consumer(Crew& crew, NetConsumer c, NetUp up) {
  start_thread(crew, [c = std::move(c), up = std::move(up)](std::stop_token stop) {
    auto delay = std::chrono::milliseconds(250);
    while (!stop.stop_requested()) {
      auto began = Clock::now();
      c.run(stop, up);
      if (stop.stop_requested()) return;
      if (Clock::now() - began > std::chrono::seconds(30)) delay = std::chrono::milliseconds(250);
      emit("BRAIN_CONSUMER_RESTART: " + c.name + " ended — starting it again in " + std::to_string(delay.count()) +
           "ms");
      (void)platform::threads::nap(stop, delay);
      delay = std::min(delay * 2, std::chrono::milliseconds(4000));
    }
  });
}

// The next beat's two requests, sent now in one write (the broker wakes once for
// both); their replies are read by take_status and take_sessions.
qel::Result<void, platform::IoError> ask_beat(BrokerClient& b) {
  return b.requests(wire::msg::NetStatusReq{}, wire::msg::SessionsReq{});
}

// The reply of kind T to a request already sent: other frames are passed over and an
// error reply is the failure, as when the request is made and awaited at once.
template <class T>
client::BrainResult<T> take(BrokerClient& b) {
  for (;;) {
    auto in = b.await_reply(b.op_deadline());
    if (!in) return std::unexpected(in.error());
    if (auto* e = std::get_if<wire::msg::ErrorEvent>(&*in))
      return std::unexpected(platform::io_error(platform::IoKind::Other, e->message));
    if (auto* v = std::get_if<T>(&*in)) return std::move(*v);
  }
}

client::BrainResult<wire::msg::NetStatusReply> take_status(BrokerClient& b) { return take<wire::msg::NetStatusReply>(b); }
client::BrainResult<wire::msg::SessionsReply> take_sessions(BrokerClient& b) { return take<wire::msg::SessionsReply>(b); }

// The broker, tried for about three seconds while the daemon brings its pipe up.
qel::Result<BrokerClient, std::string> connect_broker(const std::string& pipe) {
  std::string last_error = "brain could not connect to broker";
  for (int attempt = 0; attempt < 300; ++attempt) {
    auto c = BrokerClient::connect(pipe, platform::clock::now_ms());
    if (c) return std::move(*c);
    last_error = c.error().text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::unexpected(last_error);
}

// Announces this brain's image, takes back the sessions it had, and writes it ready;
// a failure of the first two is reported and passed over.
void come_up(BrokerClient& b, std::uint64_t generation, const ChildHooks& hooks) {
  auto phase = Clock::now();
  auto accepted = client::announce_coordinator_image(b, std::string(proto::program_version), generation);
  if (!accepted) {
    emit("BRAIN_IMAGE_ANNOUNCE_NONFATAL: " + accepted.error().text + " — continuing");
  } else if (!*accepted) {
    emit("BRAIN_IMAGE_UNRECORDED: broker did not record this brain's image for generation " +
         std::to_string(generation) + " — `daemon status` will report the coordinator image as not reported");
  }
  emit("BRAIN_PHASE:announce done in " + std::to_string(ms_since(phase)) + "ms");

  phase = Clock::now();
  auto resumed = client::adopt_sessions(b);
  if (!resumed) {
    emit("BRAIN_RESUME_NONFATAL: " + resumed.error().text + " — no sessions resumed, continuing");
  } else if (!resumed->empty()) {
    emit("BRAIN_RESUMED: re-established " + std::to_string(resumed->size()) +
         " session cursor(s): " + id_list(*resumed));
  }
  emit("BRAIN_PHASE:resume done in " + std::to_string(ms_since(phase)) + "ms");

  phase = Clock::now();
  std::string note = hooks.write_ready ? hooks.write_ready(generation) : std::string();
  emit("BRAIN_PHASE:ready written in " + std::to_string(ms_since(phase)) + "ms" + (note.empty() ? "" : " " + note));
}

// The workers that run for the whole life of the brain.
void start_workers(Crew& crew, const ChildHooks& hooks, std::string_view start_reason) {
  // Shells come back with their owners; the thread ends with the brain.
  if (hooks.restore_shells) start_thread(crew, [f = hooks.restore_shells](std::stop_token st) { f(st); });
  // Linked shells learn when their owner turns busy or idle.
  start_thread(crew, activity::flip_loop);
  // The project index follows the endpoints and the context store's project branches.
  start_thread(crew, projindex::watcher_loop);
  // A psyche turn's notices and replies go on to its subnet and its endpoint.
  client::psyche::set_turn_reply_sink(client::psyche::deliver_turn_replies);
  // The live-host reconciler keeps the endpoints in step for as long as the brain runs.
  start_thread(crew, [reason = livehost::start_reason_from_text(start_reason)](std::stop_token st) {
    livehost::reconcile_loop(st, reason);
  });
}

// What the heartbeat carries from one beat to the next.
struct Heartbeat {
  BrokerClient& b;
  std::uint64_t generation;
  const ChildHooks& hooks;
  std::vector<NetConsumer>& consumers;
  Crew& threads;
  bool consumers_up = false;
  std::optional<qel::Result<void, platform::IoError>> asked;
};

// The network's consumers, once a status says the network is enabled.
void start_consumers(Heartbeat& h, const wire::msg::NetStatusReply& status) {
  NetUp up{status.node_id_hex.value_or(""), h.generation, nullptr};
  up.feed = FeedContext::open(up.node_id_hex);
  bool pump = false;
  for (auto& c : h.consumers) {
    if (c.wanted && !c.wanted()) continue;
    pump = pump || c.name == kPeerPump;
    start_consumer(h.threads, c, up);
  }
  emit("BRAIN_NET_CONSUMERS_UP: net enabled (node " + up.node_id_hex + ") — dispatcher" +
       (pump ? " + peer pump" : "") + " started");
  h.consumers_up = true;
}

// The network's consumers start once a status says it is enabled; until then the
// brain only keeps its heartbeat. From then on a beat's status and session list are
// asked at the end of the beat before and their replies wait in the socket until it
// comes, so that a beat is one wake-up of this thread: the consumers need no later
// status, and a lost broker still shows at the next beat. Returns once the broker is
// lost, with why.
std::string beat_until_lost(Heartbeat& h) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto status = !h.asked ? client::net_status(h.b)
                  : *h.asked ? take_status(h.b)
                             : client::BrainResult<wire::msg::NetStatusReply>(std::unexpected(h.asked->error()));
    if (!status) {
      emit("BRAIN_BROKER_LOST: " + status.error().text + " — exiting for supervised respawn");
      // Every worker is told before the first is waited for: each one's waits end on the
      // stop, and a read of the lost broker ends with it.
      h.threads.stop();
      h.threads.join();
      return status.error().text;
    }
    if (!h.consumers_up && status->enabled) start_consumers(h, *status);
    if (!h.asked) (void)client::list_sessions(h.b);
    else if (*h.asked) (void)take_sessions(h.b);
    if (h.hooks.write_ready) (void)h.hooks.write_ready(h.generation);
    if (h.consumers_up) h.asked = ask_beat(h.b);
  }
}

}  // namespace

std::string main(std::uint64_t generation, std::string_view start_reason, const ChildHooks& hooks,
                 std::vector<NetConsumer> consumers) {
  if (hooks.persist_log) hooks.persist_log(generation);
  platform::give_large_blocks_back_as_freed();
  const std::string pipe = client::broker_socket_name();
  auto conn = connect_broker(pipe);
  if (!conn) return conn.error();
  BrokerClient& b = *conn;
  emit("BRAIN_UP: connected to broker " + pipe + " (pid " + std::to_string(::getpid()) + ", generation " +
       std::to_string(generation) + ", start-reason " + std::string(start_reason) + ")");
  come_up(b, generation, hooks);
  Crew threads;
  start_workers(threads, hooks, start_reason);
  Heartbeat h{b, generation, hooks, consumers, threads, false, std::nullopt};
  return beat_until_lost(h);
}

qel::Result<void, std::string> run_child(std::uint64_t generation, std::string_view start_reason,
                                         const ChildHooks& hooks) {
  client::launch::scrub_identity_env();
  (void)platform::clock::monotonic_ms();
  return std::unexpected(main(generation, start_reason, hooks, net_consumers()));
}

}  // namespace qel::brain::proc
