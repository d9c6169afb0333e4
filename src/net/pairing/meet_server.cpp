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

struct MeetServer::Impl {
  explicit Impl(MeetServerSettings s) : settings(std::move(s)) {}
  MeetServerSettings settings;
  std::mutex mu;
  std::condition_variable_any cv;
  bool wake = false;
  std::atomic<std::uint64_t> cycles{0};
  std::jthread cycle_thread;

  std::uint64_t now() const { return settings.clock ? settings.clock() : ntp::ceremony_now(); }

  void run(std::stop_token stop) {
    std::vector<std::jthread> previous, current;
    while (!stop.stop_requested()) {
      auto detached = store::subnet_detachments::load();
      auto subnets = store::subnet::load_store();
      std::vector<std::string> names;
      for (auto& rec : subnets.subnets)
        if (std::find(detached.detached.begin(), detached.detached.end(), rec.name) == detached.detached.end())
          names.push_back(rec.name);
      // A node with no attached subnet has no meet to key, so it asks no clock server.
      auto clock = [&] { return names.empty() && !settings.clock ? platform::clock::now_secs() : now(); };
      std::uint64_t step = clock() / totp::kStepSecs;
      for (auto& name : names) {
        auto record = endpoint::own_addr(settings.node);
        auto opts = settings.bind;
        try {
          current.emplace_back([opts, name, step, record](std::stop_token st) {
            platform::set_thread_name("qel-meet");
            serve_meet(opts, name, step, record, st);
          });
        } catch (const std::system_error&) {
          proto::oneline::emit("PAIR_MEET_BIND_FAIL:" + name + ": no thread for the meet endpoint");
        }
      }
      std::uint64_t t = clock();
      std::uint64_t next = totp::kStepSecs * (t / totp::kStepSecs + 1);
      std::uint64_t secs = next > t ? next - t : 0;
      if (secs < 1) secs = 1;
      {
        std::unique_lock lk(mu);
        cv.wait_for(lk, stop, std::chrono::seconds(secs), [&] { return wake; });
        wake = false;
      }
      // The cycle before the one just ended goes; this one lives one window more.
      for (auto& t : previous) t.request_stop();
      previous.clear();
      previous = std::move(current);
      current.clear();
      cycles.fetch_add(1);
    }
    for (auto& t : previous) t.request_stop();
    for (auto& t : current) t.request_stop();
  }
};

MeetServer::MeetServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MeetServer::~MeetServer() { stop(); }

qel::Result<std::unique_ptr<MeetServer>, std::string> MeetServer::start(MeetServerSettings settings) {
  auto impl = std::make_unique<Impl>(std::move(settings));
  auto* raw = impl.get();
  try {
    impl->cycle_thread = std::jthread([raw](std::stop_token st) {
      platform::set_thread_name("qel-meet-cycle");
      raw->run(st);
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("meet server: ") + e.what());
  }
  return std::make_unique<MeetServer>(std::move(impl));
}

void MeetServer::stop() {
  if (!impl_ || !impl_->cycle_thread.joinable()) return;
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
