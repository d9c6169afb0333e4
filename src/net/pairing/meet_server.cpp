#include "net/pairing/meet_server.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "net/pairing/ntp.hpp"
#include "net/pairing/totp.hpp"
#include "platform/clock.hpp"
#include "platform/local_socket.hpp"
#include "proto/json.hpp"
#include "proto/oneline.hpp"
#include "store/serving/subnet_detachments.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"

namespace qel::net::pairhost {

namespace {

using endpoint::MeetError;
using quic::Clock;

constexpr std::chrono::milliseconds kAcceptPoll{250};
constexpr std::chrono::milliseconds kServeErrPause{200};
// A connection is waited for no longer than the transport's idle timeout (and a margin).
constexpr auto kConnBound = quic::kIdleTimeout + std::chrono::seconds(5);

MeetError proto_err(std::string t) { return MeetError::protocol(std::move(t)); }

std::string addr_text(const endpoint::PeerAddr& a) { return proto::json::to_compact(endpoint::peer_addr_to_json(a)); }

quic::Result<quic::Endpoint> bind_meet(const MeetBindOptions& o, const proto::identity::KeyPair& key) {
  std::vector<std::string> alpns{std::string(endpoint::kMeetAlpn)};
  if (o.bind) return o.bind(quic::BindConfig{key, alpns, {"127.0.0.1:0"}, !o.no_local_discovery});
  // A fixed port belongs to the node endpoint; meet endpoints take any port.
  auto mode = o.mode.kind == endpoint::BindMode::Kind::Port ? endpoint::BindMode::automatic() : o.mode;
  auto ep = endpoint::bind_endpoint(o.relay, alpns, key, mode, o.no_local_discovery);
  if (!ep) return std::unexpected(quic::Error{quic::Error::Kind::Io, ep.error().text});
  return std::move(*ep);
}

}  // namespace

qel::Result<void, MeetError> serve_meet_connection(quic::Endpoint& meet, const endpoint::PeerAddr& record,
                                                   std::stop_token stop) {
  std::optional<quic::Connection> conn;
  while (!conn) {
    if (stop.stop_requested()) return std::unexpected(MeetError::endpoint(endpoint::EndpointError::bind("meet endpoint closed")));
    auto in = meet.accept(Clock::now() + kAcceptPoll);
    if (in) {
      conn = std::move(*in);
    } else if (in.error().kind == quic::Error::Kind::Closed) {
      return std::unexpected(MeetError::endpoint(endpoint::EndpointError::bind("meet endpoint closed")));
    } else if (in.error().kind != quic::Error::Kind::TimedOut) {
      return std::unexpected(proto_err("accept: " + in.error().text));
    }
  }
  auto deadline = Clock::now() + kConnBound;
  auto bi = conn->accept_bi(deadline);
  if (!bi) return std::unexpected(proto_err("accept_bi: " + bi.error().text));
  auto probe = bi->recv.read_to_end(4096, deadline);
  if (!probe) return std::unexpected(proto_err("read probe: " + probe.error().text));
  std::string body = addr_text(record);
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + body.size());
  auto n = static_cast<std::uint32_t>(body.size());
  for (int s = 24; s >= 0; s -= 8) frame.push_back(static_cast<std::uint8_t>((n >> s) & 0xff));
  frame.insert(frame.end(), body.begin(), body.end());
  if (auto w = bi->send.write_all(frame, deadline); !w) return std::unexpected(proto_err("write addr: " + w.error().text));
  if (auto f = bi->send.finish(); !f) return std::unexpected(proto_err("finish: " + f.error().text));
  // The joiner closes once it has read; until then this task serves nobody else.
  (void)conn->closed(deadline);
  return {};
}

void serve_meet(const MeetBindOptions& options, const std::string& subnet, std::uint64_t step,
                const endpoint::PeerAddr& record, std::stop_token stop) {
  auto id = pairing::rendezvous_id(subnet, step);
  auto key = totp::rendezvous_keypair(id);
  auto ep = bind_meet(options, key);
  if (!ep) {
    proto::oneline::emit("PAIR_MEET_BIND_FAIL:" + subnet + ": " + endpoint::EndpointError::bind(ep.error().text).display());
    return;
  }
  quic::Endpoint meet = std::move(*ep);
  // Aborting the task drops its endpoint, which ends every wait at once.
  std::stop_callback on_stop(stop, [meet]() mutable { meet.close(); });
  proto::oneline::emit("PAIR_MEET_UP:" + subnet + " step=" + std::to_string(step) + " id=" + meet.id_hex() +
                       " addr=" + addr_text(endpoint::own_addr(meet)));
  while (!stop.stop_requested()) {
    auto r = serve_meet_connection(meet, record, stop);
    if (stop.stop_requested()) break;
    if (r) {
      proto::oneline::emit("PAIR_MEET_ANSWERED:" + subnet + " step=" + std::to_string(step));
    } else {
      proto::oneline::emit("PAIR_MEET_SERVE_ERR:" + subnet + ": " + r.error().display());
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      cv.wait_for(lk, stop, kServeErrPause, [] { return false; });
    }
  }
  meet.close();
}

// The subnets this node may be met for: those it holds and was not revoked from.
// Detached ones are held still; they only get no new meet endpoints.
struct Held {
  std::vector<std::string> held, attached;
};

Held held_subnets(const std::string& own_hex) {
  auto detached = store::subnet_detachments::load();
  auto subnets = store::subnet::load_store();
  auto roster = store::roster::load();
  Held out;
  for (auto& rec : subnets.subnets) {
    if (!own_hex.empty() && roster.is_tombstoned(rec.name, own_hex)) continue;
    out.held.push_back(rec.name);
    if (!store::subnet_detachments::is_detached(detached, rec.name)) out.attached.push_back(rec.name);
  }
  return out;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// How often a running cycle looks for subnets left or revoked meanwhile.
constexpr std::chrono::seconds kHeldRecheck{1};

struct MeetTask {
  std::string subnet;
  std::jthread thread;
};

struct MeetServer::Impl {
  explicit Impl(MeetServerSettings s) : settings(std::move(s)), own_hex(endpoint::hex_lower(settings.node.id())) {}
  MeetServerSettings settings;
  const std::string own_hex;
  std::mutex mu;
  std::condition_variable_any cv;
  bool wake = false;
  std::atomic<std::uint64_t> cycles{0};
  // Guarded by `mu`: this cycle's tasks and the cycle's before, which lives one window more.
  std::vector<MeetTask> previous, current;
  std::jthread cycle_thread;

  std::uint64_t now() const { return settings.clock ? settings.clock() : ntp::ceremony_now(); }

  // A subnet this node no longer holds, or was revoked from, is met here no more: its
  // meet endpoints close now rather than at the end of their windows, or a join right
  // after a leave would meet this very node.
  void retire_unheld() {
    auto held = held_subnets(own_hex).held;
    std::vector<MeetTask> gone;
    {
      std::lock_guard g(mu);
      for (auto* list : {&previous, &current}) {
        for (auto it = list->begin(); it != list->end();) {
          if (contains(held, it->subnet)) {
            ++it;
            continue;
          }
          gone.push_back(std::move(*it));
          it = list->erase(it);
        }
      }
    }
    std::vector<std::string> named;
    for (auto& t : gone) t.thread.request_stop();
    for (auto& t : gone) {
      t.thread = std::jthread();
      if (!contains(named, t.subnet)) {
        named.push_back(t.subnet);
        proto::oneline::emit("PAIR_MEET_DOWN:" + t.subnet + " (no longer held here)");
      }
    }
  }

  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto names = held_subnets(own_hex).attached;
      // A node with no attached subnet has no meet to key, so it asks no clock server.
      auto clock = [&] { return names.empty() && !settings.clock ? platform::clock::now_secs() : now(); };
      std::uint64_t step = clock() / totp::kStepSecs;
      for (auto& name : names) {
        auto record = endpoint::own_addr(settings.node);
        auto opts = settings.bind;
        try {
          std::jthread task([opts, name, step, record](std::stop_token st) {
            platform::set_thread_name("qel-meet");
            serve_meet(opts, name, step, record, st);
          });
          std::lock_guard g(mu);
          current.push_back(MeetTask{name, std::move(task)});
        } catch (const std::system_error&) {
          proto::oneline::emit("PAIR_MEET_BIND_FAIL:" + name + ": no thread for the meet endpoint");
        }
      }
      std::uint64_t t = clock();
      std::uint64_t next = totp::kStepSecs * (t / totp::kStepSecs + 1);
      std::uint64_t secs = next > t ? next - t : 0;
      if (secs < 1) secs = 1;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
      for (;;) {
        bool woken = false;
        {
          std::unique_lock lk(mu);
          auto slice = std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                     kHeldRecheck);
          woken = cv.wait_for(lk, stop, slice, [&] { return wake; });
          wake = false;
        }
        if (woken || stop.stop_requested() || std::chrono::steady_clock::now() >= until) break;
        retire_unheld();
      }
      // The cycle before the one just ended goes; this one lives one window more.
      std::vector<MeetTask> ended;
      {
        std::lock_guard g(mu);
        ended = std::move(previous);
        previous = std::move(current);
        current.clear();
      }
      for (auto& task : ended) task.thread.request_stop();
      ended.clear();
      cycles.fetch_add(1);
    }
    std::vector<MeetTask> all;
    {
      std::lock_guard g(mu);
      all = std::move(previous);
      for (auto& task : current) all.push_back(std::move(task));
      current.clear();
    }
    for (auto& task : all) task.thread.request_stop();
  }
};

namespace {

// The meet servers of this process, for a join to retire its own meeting points first.
std::mutex live_servers_mu;
std::vector<MeetServer::Impl*> live_servers;

}  // namespace

void retire_unheld_meets() {
  std::lock_guard g(live_servers_mu);
  for (auto* impl : live_servers) impl->retire_unheld();
}

MeetServer::MeetServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MeetServer::~MeetServer() { stop(); }

qel::Result<std::unique_ptr<MeetServer>, std::string> MeetServer::start(MeetServerSettings settings) {
  auto impl = std::make_unique<Impl>(std::move(settings));
  auto* raw = impl.get();
  {
    std::lock_guard g(live_servers_mu);
    live_servers.push_back(raw);
  }
  try {
    impl->cycle_thread = std::jthread([raw](std::stop_token st) {
      platform::set_thread_name("qel-meet-cycle");
      raw->run(st);
    });
  } catch (const std::system_error& e) {
    std::lock_guard g(live_servers_mu);
    std::erase(live_servers, raw);
    return std::unexpected(std::string("meet server: ") + e.what());
  }
  return std::make_unique<MeetServer>(std::move(impl));
}

void MeetServer::stop() {
  if (!impl_) return;
  {
    std::lock_guard g(live_servers_mu);
    std::erase(live_servers, impl_.get());
  }
  if (!impl_->cycle_thread.joinable()) return;
  impl_->cycle_thread.request_stop();
  impl_->cycle_thread.join();
}

void MeetServer::next_cycle() {
  std::lock_guard g(impl_->mu);
  impl_->wake = true;
  impl_->cv.notify_all();
}

std::uint64_t MeetServer::cycles() const { return impl_->cycles.load(); }

}  // namespace qel::net::pairhost
