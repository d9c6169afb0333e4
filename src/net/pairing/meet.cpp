#include "net/pairing/meet.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "net/endpoint/endpoint.hpp"
#include "net/pairing/totp.hpp"
#include "platform/threads.hpp"
#include "proto/json.hpp"

namespace qel::net::meet {

namespace {

MeetError proto_err(std::string t) { return MeetError::protocol(std::move(t)); }

}  // namespace

std::string display_meet_error(const MeetError& e) { return e.display(); }

qel::Result<PeerAddr, MeetError> probe_member(quic::Endpoint& ep, const quic::NodeId& id, quic::Deadline deadline) {
  PeerAddr target;
  target.id = id;
  auto conn = net::connect_peer(ep, target, endpoint::kMeetAlpn, deadline);
  if (!conn) return std::unexpected(MeetError::endpoint(conn.error()));
  auto bi = conn->open_bi(deadline);
  if (!bi) return std::unexpected(proto_err("open_bi: " + bi.error().text));
  const std::uint8_t probe[1] = {kProbeByte};
  if (auto w = bi->send.write_all(std::span<const std::uint8_t>(probe, 1), deadline); !w)
    return std::unexpected(proto_err("write probe: " + w.error().text));
  if (auto f = bi->send.finish(); !f) return std::unexpected(proto_err("finish probe: " + f.error().text));
  std::array<std::uint8_t, 4> len{};
  if (auto r = bi->recv.read_exact(len, deadline); !r) return std::unexpected(proto_err("read len: " + r.error().text));
  std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) | len[3];
  // Checked before anything is allocated for it.
  if (n > kMaxReply) return std::unexpected(proto_err("meet reply too large: " + std::to_string(n)));
  std::vector<std::uint8_t> body(n);
  if (n > 0)
    if (auto r = bi->recv.read_exact(body, deadline); !r)
      return std::unexpected(proto_err("read addr: " + r.error().text));
  auto v = proto::json::parse_value(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!v) return std::unexpected(proto_err("decode addr: " + v.error().text()));
  auto addr = endpoint::peer_addr_from_json(*v);
  if (!addr) return std::unexpected(proto_err("decode addr: " + addr.error().message));
  conn->close(0, "met");
  return std::move(*addr);
}

qel::Result<PeerAddr, MeetError> probe_with_deadline(quic::Endpoint& ep, const quic::NodeId& id) {
  auto deadline = quic::Clock::now() + endpoint::kMeetProbeLimit;
  auto r = probe_member(ep, id, deadline);
  if (!r && quic::Clock::now() >= deadline) return std::unexpected(proto_err(std::string(endpoint::kMeetProbeTimedOut)));
  return r;
}

qel::Result<PeerAddr, MeetError> rendezvous_find_peer(quic::Endpoint& ep, std::string_view text, std::uint64_t step) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int ended = 0;
    std::optional<PeerAddr> won;
    MeetError last = MeetError::protocol(std::string(kWindowEmpty));
    bool met_self = false;
  };
  auto shared = std::make_shared<Shared>();
  auto ids = pairing::rendezvous_window_ids(text, step);
  int started = 0;
  for (auto& rid : ids) {
    auto key = totp::rendezvous_keypair(rid);
    quic::NodeId id = key.public_key().bytes();
    // The probes outlive this call only until their own limit, so they are the process's;
    // the first answer wins.
    auto probe = platform::threads::process_crew().start("", [shared, ep, id]() mutable {
      auto r = probe_with_deadline(ep, id);
      // A meeting point of this very node leads nowhere: a join never dials itself.
      const bool own = r && r->id == ep.id();
      if (own) r = std::unexpected(proto_err(std::string(kOwnMeet)));
      std::lock_guard g(shared->mu);
      shared->met_self = shared->met_self || own;
      if (r && !shared->won)
        shared->won = std::move(*r);
      else if (!r)
        shared->last = std::move(r.error());
      ++shared->ended;
      shared->cv.notify_all();
    });
    if (probe) {
      ++started;
    } else {
      std::lock_guard g(shared->mu);
      shared->last = MeetError::protocol("probe task: " + probe.error().text);
    }
  }
  std::unique_lock lk(shared->mu);
  // Each probe keeps its own 7-second limit; this bound only guards against a stuck one.
  shared->cv.wait_for(lk, endpoint::kMeetProbeLimit + std::chrono::seconds(5),
                      [&] { return shared->won.has_value() || shared->ended >= started; });
  if (shared->won) return *shared->won;
  // Only this node answered: that says more than the probes that timed out beside it.
  if (shared->met_self) return std::unexpected(proto_err(std::string(kOwnMeet)));
  if (shared->ended < started) return std::unexpected(proto_err(std::string(endpoint::kMeetProbeTimedOut)));
  return std::unexpected(shared->last);
}

}  // namespace qel::net::meet
