#include "net/seedproof/exchange.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "net/seedproof/catchup.hpp"

namespace qel::net::seedproofx {

using seedproof::MeshKey;
using seedproof::ProofSet;
using seedproof::ProofTranscript;
using seedproof::Role;
using seedproof::SubnetOffer;

namespace {

// Member verdicts of the roster.
constexpr std::uint8_t kLiveMember = 0;
constexpr std::uint8_t kNoRow = 2;

struct Candidate {
  std::string name;
  ProofTranscript current;
  MeshKey current_key;
  std::optional<ProofTranscript> previous;
  MeshKey previous_key;
};

struct ProofVerdict {
  std::set<std::string> current;
  std::vector<std::string> previous_only;
};

// One connection's run of the routine.
class Exchange {
 public:
  Exchange(Role role, const std::vector<SubnetSeed>& subnets, const std::optional<ProofContext>& context,
           const proto::json::JsonValue& own_addr, StageLabel& stage, Deadline deadline)
      : role_(role),
        subnets_(subnets),
        index_(index_subnets(subnets)),
        context_(context),
        own_addr_(own_addr),
        stage_(stage),
        deadline_(deadline) {}

  ProofOutcome run(const proto::identity::PublicKey& own_key, std::span<const std::uint8_t, 32> peer_id,
                   const StreamSource& get_stream) {
    if (!proto::identity::public_key_from_bytes(peer_id)) return std::nullopt;
    std::copy(peer_id.begin(), peer_id.end(), peer_.begin());
    peer_hex_ = crypto::hex::lower(peer_);
    const auto& own = own_key.bytes();
    own_hex_ = crypto::hex::lower(own);
    if (role_ == Role::Dialer) {
      dialer_id_ = own;
      acceptor_id_ = peer_;
      stage_.set("seed-proof-send");
    } else {
      dialer_id_ = peer_;
      acceptor_id_ = own;
    }
    stream_ = get_stream(deadline_);
    if (!stream_) return std::nullopt;
    return role_ == Role::Dialer ? run_dialer() : run_acceptor();
  }

 private:
  ProofOutcome run_dialer() {
    crypto::random::fill(dialer_nonce_);
    SubnetOffer offer{dialer_nonce_, {}};
    // Every subnet in list order, duplicates included.
    offer.names.reserve(subnets_.size());
    for (const auto& s : subnets_) offer.names.push_back(s.name);
    if (!send_message(offer)) return std::nullopt;

    stage_.set("seed-proof-recv");
    auto answer = read_message<SubnetOffer>();
    if (!answer) return std::nullopt;
    acceptor_nonce_ = answer->nonce;
    agreed_ = std::move(answer->names);
    bool all_held = std::all_of(agreed_.begin(), agreed_.end(),
                                [this](const std::string& n) { return index_.contains(n); });
    if (agreed_.empty() || index_.empty() || !all_held) {
      stream_->finish();
      return std::nullopt;
    }
    if (!build_candidates()) return std::nullopt;

    stage_.set("seed-proof-send");
    if (!send_proofs()) return std::nullopt;
    stage_.set("seed-proof-recv");
    auto received = read_proofs();
    if (!received) return std::nullopt;
    ProofVerdict verdict = check(*received, Role::Acceptor);

    stage_.set("roster-exchange");
    if (context_) {
      roster_as_dialer(verdict);
      seeds_as_dialer(verdict);
      late_frames(verdict);
    }
    stream_->finish();
    return outcome(verdict);
  }

  ProofOutcome run_acceptor() {
    auto offer = read_message<SubnetOffer>();
    if (!offer) return std::nullopt;
    dialer_nonce_ = offer->nonce;
    for (auto& name : offer->names) {
      if (index_.contains(name)) agreed_.push_back(std::move(name));
    }
    std::sort(agreed_.begin(), agreed_.end());
    agreed_.erase(std::unique(agreed_.begin(), agreed_.end()), agreed_.end());

    crypto::random::fill(acceptor_nonce_);
    if (!send_message(SubnetOffer{acceptor_nonce_, agreed_})) return std::nullopt;
    if (agreed_.empty()) {
      stream_->finish();
      return std::nullopt;
    }
    if (!build_candidates()) return std::nullopt;

    // All of the dialer's tags are read before any of ours is shown.
    auto received = read_proofs();
    if (!received) return std::nullopt;
    if (!send_proofs()) return std::nullopt;
    ProofVerdict verdict = check(*received, Role::Dialer);

    if (context_) {
      roster_as_acceptor(verdict);
      seeds_as_acceptor(verdict);
      late_frames(verdict);
    }
    stream_->finish();
    return outcome(verdict);
  }

  // --- the proof ---

  bool build_candidates() {
    candidates_.reserve(agreed_.size());
    for (const auto& name : agreed_) {
      auto it = index_.find(name);
      if (it == index_.end()) return false;
      const SubnetSeed& s = *it->second;
      Candidate c;
      c.name = name;
      c.current = transcript(name, s.epoch);
      auto key = seedproof::derive_mesh_key(s.seed, name, s.epoch);
      if (!key) return false;
      c.current_key = *key;
      if (s.prev_seed) {
        c.previous = transcript(name, s.prev_seed->epoch);
        auto prev = seedproof::derive_mesh_key(s.prev_seed->seed, name, s.prev_seed->epoch);
        if (!prev) return false;
        c.previous_key = *prev;
      }
      candidates_.push_back(std::move(c));
    }
    return true;
  }

  ProofTranscript transcript(const std::string& name, std::uint64_t epoch) const {
    return {name, epoch, dialer_id_, acceptor_id_, dialer_nonce_, acceptor_nonce_};
  }

  bool send_proofs() {
    for (const auto& c : candidates_) {
      ProofSet set;
      set.entries.push_back({c.current.epoch, seedproof::seed_proof_mac(c.current, c.current_key, role_)});
      if (c.previous) {
        set.entries.push_back({c.previous->epoch, seedproof::seed_proof_mac(*c.previous, c.previous_key, role_)});
      }
      if (!send_message(set)) return false;
    }
    return true;
  }

  std::optional<std::vector<ProofSet>> read_proofs() {
    std::vector<ProofSet> received;
    received.reserve(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
      auto set = read_message<ProofSet>();
      if (!set) return std::nullopt;
      received.push_back(std::move(*set));
    }
    return received;
  }

  static bool proven(const ProofSet& set, const ProofTranscript& t, const MeshKey& key, Role peer_role) {
    // An entry of the right epoch with a wrong tag does not end the search.
    return std::any_of(set.entries.begin(), set.entries.end(), [&](const seedproof::ProofEntry& e) {
      return e.epoch == t.epoch && seedproof::verify_mac(t, key, peer_role, e.tag);
    });
  }

  ProofVerdict check(const std::vector<ProofSet>& received, Role peer_role) const {
    ProofVerdict v;
    std::size_t n = std::min(candidates_.size(), received.size());
    for (std::size_t i = 0; i < n; ++i) {
      const Candidate& c = candidates_[i];
      bool current = proven(received[i], c.current, c.current_key, peer_role);
      bool previous = c.previous && proven(received[i], *c.previous, c.previous_key, peer_role);
      std::uint8_t verdict = kLiveMember;
      if (context_ && context_->member_verdict) verdict = context_->member_verdict(c.name, peer_hex_);
      if (verdict == kLiveMember) {
        if (current) {
          v.current.insert(c.name);
        } else if (previous) {
          v.previous_only.push_back(c.name);
        }
      } else if (verdict == kNoRow && current) {
        v.current.insert(c.name);
      }
    }
    return v;
  }

  static ProofOutcome outcome(ProofVerdict& v) {
    if (!v.current.empty()) return std::move(v.current);
    if (!v.previous_only.empty()) return std::set<std::string>{};
    return std::nullopt;
  }

  // --- the catch-up, best effort: nothing here changes the outcome ---

  // Rows the peer may speak for: those of the subnets it proved, at either epoch.
  RosterPayload rows_of_proven(RosterPayload payload, const ProofVerdict& v) const {
    auto proved = [&v](const std::string& subnet) {
      return v.current.contains(subnet) ||
             std::find(v.previous_only.begin(), v.previous_only.end(), subnet) != v.previous_only.end();
    };
    std::erase_if(payload.members, [&](const store::RosterEntry& e) { return !proved(e.subnet); });
    std::erase_if(payload.tombstones, [&](const store::Tombstone& t) { return !proved(t.subnet); });
    std::erase_if(payload.readmissions, [&](const store::Readmission& a) { return !proved(a.subnet); });
    std::erase_if(payload.lifted, [&](const store::Tombstone& t) { return !proved(t.subnet); });
    return payload;
  }

  // A member one rotation behind is offered its subnets' rows too: the roster frame goes
  // before the seed hand-over, so it holds the revocation's tombstone before it holds the
  // new seed, and cannot pass that seed on to the node the rotation shut out.
  // The acceptor answers with what the dialer's offer did not show: a newcomer holds
  // only the rows its join brought, and the members it dials bring it the rest.
  // The readmissions are kept for their own frame.
  RosterPayload own_offer(const ProofVerdict& v, const RosterPayload* shown) {
    if (!context_->roster_offer) return {};
    std::set<std::string> subnets = v.current;
    subnets.insert(v.previous_only.begin(), v.previous_only.end());
    auto rows = context_->roster_offer(subnets, own_addr_);
    back_ = std::move(rows.readmissions);
    rows.readmissions.clear();
    stones_ = rows.tombstones;
    if (shown) return fit_reply(std::move(rows), *shown, own_hex_, kFrameLimit);
    return fit_roster(std::move(rows), own_hex_, kFrameLimit);
  }

  // The frame as decoded, its rows merged; none when it is malformed.
  std::optional<RosterPayload> merge(std::span<const std::uint8_t> frame, const ProofVerdict& v) const {
    auto payload = decode_roster(frame);
    if (payload && context_->roster_merge) context_->roster_merge(peer_hex_, rows_of_proven(*payload, v));
    return payload;
  }

  void roster_as_dialer(const ProofVerdict& v) {
    if (!put(encode_roster(own_offer(v, nullptr)))) return;
    if (auto frame = take()) (void)merge(*frame, v);
  }

  void roster_as_acceptor(const ProofVerdict& v) {
    std::optional<RosterPayload> shown;
    if (auto frame = take()) shown = merge(*frame, v);
    (void)put(encode_roster(own_offer(v, shown ? &*shown : nullptr)));
  }

  // Readmissions, then the epochs the removals were made under, then the removals the
  // readmissions lifted, travel after the seeds, each in a frame of its own: a peer that
  // reads the roster frame as it always was finishes after the seeds and never sees
  // them, one that knows readmissions but not the removals' epochs finishes after those,
  // and one that knows those but not the lifted removals after them. The dialer always sends the first; the
  // acceptor answers only a dialer that sent it, and each goes on only with a peer that
  // answered.
  // A late frame's marks, decoded, into the payload field they fill; a malformed frame
  // merges nothing.
  template <class Mark>
  void merge_late(std::optional<std::vector<Mark>> marks, std::vector<Mark> RosterPayload::*field,
                  const ProofVerdict& v) const {
    if (!marks || !context_->roster_merge) return;
    RosterPayload p;
    p.*field = std::move(*marks);
    p = rows_of_proven(std::move(p), v);
    if (!(p.*field).empty()) context_->roster_merge(peer_hex_, p);
  }

  // One late frame each way; true when the peer answered.
  template <class Merge>
  bool late_frame_as_dialer(const std::vector<std::uint8_t>& mine, const Merge& merge) {
    if (!put(mine)) return false;
    auto frame = take();
    if (frame) merge(*frame);
    return frame.has_value();
  }

  template <class Merge>
  bool late_frame_as_acceptor(const std::vector<std::uint8_t>& mine, const Merge& merge) {
    auto frame = take();
    if (!frame) return false;
    merge(*frame);
    return put(mine);
  }

  void late_frames(const ProofVerdict& v) {
    const auto trade = [&](const std::vector<std::uint8_t>& mine, const auto& merge) {
      return role_ == Role::Dialer ? late_frame_as_dialer(mine, merge) : late_frame_as_acceptor(mine, merge);
    };
    if (!trade(encode_readmissions(back_, kFrameLimit), [&](std::span<const std::uint8_t> f) {
          merge_late(decode_readmissions(f), &RosterPayload::readmissions, v);
        }))
      return;
    if (!trade(encode_removals(stones_, kFrameLimit), [&](std::span<const std::uint8_t> f) {
          merge_late(decode_removals(f), &RosterPayload::tombstones, v);
        }))
      return;
    (void)trade(encode_lifted(back_, kFrameLimit), [&](std::span<const std::uint8_t> f) {
      merge_late(decode_removals(f), &RosterPayload::lifted, v);
    });
  }

  bool send_handover(const ProofVerdict& v) {
    auto admin_allowed = [this](std::string_view subnet) {
      return context_->peer_holds_admin && context_->peer_holds_admin(subnet, peer_hex_);
    };
    auto frame = encode_handover(build_handover(v.previous_only, index_, admin_allowed));
    bool sent = put(frame);
    crypto::random::wipe(frame);
    return sent;
  }

  // Seeds are taken only for subnets the peer proved at this node's current epoch, and
  // an admin seed only where this node already holds one.
  void receive_handover(const ProofVerdict& v) {
    auto frame = take();
    if (!frame) return;
    auto handover = decode_handover(*frame);
    crypto::random::wipe(*frame);
    if (!handover) return;
    for (const auto& e : *handover) {
      std::string_view name = e.name;
      if (name.starts_with(kAdminPrefix)) {
        std::string_view subnet = name.substr(kAdminPrefix.size());
        auto it = index_.find(subnet);
        bool holds_admin = it != index_.end() && it->second->admin_seed.has_value();
        if (v.current.contains(std::string(subnet)) && holds_admin && context_->adopt_admin_seed) {
          (void)context_->adopt_admin_seed(subnet, e.seed, e.epoch);
        }
      } else if (v.current.contains(e.name) && context_->adopt_rotated_seed) {
        (void)context_->adopt_rotated_seed(name, e.seed, e.epoch);
      }
    }
  }

  void seeds_as_dialer(const ProofVerdict& v) {
    if (!send_handover(v)) return;
    receive_handover(v);
  }

  void seeds_as_acceptor(const ProofVerdict& v) {
    receive_handover(v);
    (void)send_handover(v);
  }

  // --- messages ---

  // Each frame is a step of its own: a set-up bounded by its progress holds each to the
  // path's time, however many the exchange takes.
  bool put(std::span<const std::uint8_t> bytes) {
    stage_.step();
    return write_frame(*stream_, bytes, deadline_);
  }
  std::optional<std::vector<std::uint8_t>> take() {
    stage_.step();
    return read_frame(*stream_, kFrameLimit, deadline_);
  }

  bool send_message(const seedproof::SeedProofMessage& m) {
    return put(seedproof::encode_message(m));
  }

  template <class M>
  std::optional<M> read_message() {
    auto frame = take();
    if (!frame) return std::nullopt;
    auto m = seedproof::decode_message(*frame);
    if (!m || !std::holds_alternative<M>(*m)) return std::nullopt;
    return std::get<M>(std::move(*m));
  }

  Role role_;
  const std::vector<SubnetSeed>& subnets_;
  SubnetIndex index_;
  const std::optional<ProofContext>& context_;
  const proto::json::JsonValue& own_addr_;
  StageLabel& stage_;
  Deadline deadline_;
  std::unique_ptr<ProofStream> stream_;

  seedproof::NodeIdBytes peer_{};
  std::string peer_hex_;
  std::string own_hex_;
  seedproof::NodeIdBytes dialer_id_{};
  seedproof::NodeIdBytes acceptor_id_{};
  seedproof::Nonce dialer_nonce_{};
  seedproof::Nonce acceptor_nonce_{};
  std::vector<std::string> agreed_;
  std::vector<Candidate> candidates_;
  std::vector<store::Readmission> back_;  // this node's, from its roster offer
  std::vector<store::Tombstone> stones_;  // the same
};

}  // namespace

bool write_frame(ProofStream& stream, std::span<const std::uint8_t> bytes, Deadline deadline) {
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + bytes.size());
  auto n = static_cast<std::uint32_t>(bytes.size());
  for (int s = 24; s >= 0; s -= 8) frame.push_back(static_cast<std::uint8_t>(n >> s));
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  bool ok = stream.write_all(frame, deadline);
  crypto::random::wipe(frame);
  return ok;
}

std::optional<std::vector<std::uint8_t>> read_frame(ProofStream& stream, std::size_t limit, Deadline deadline) {
  std::array<std::uint8_t, 4> head{};
  if (!stream.read_exact(head, deadline)) return std::nullopt;
  std::size_t n = (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) |
                  std::size_t{head[3]};
  if (n == 0 || n > limit) return std::nullopt;
  std::vector<std::uint8_t> body(n);
  if (!stream.read_exact(body, deadline)) return std::nullopt;
  return body;
}

ProofOutcome run_proof(Role role, const proto::identity::PublicKey& own_key, std::span<const std::uint8_t, 32> peer_id,
                       const std::vector<SubnetSeed>& subnets, const std::optional<ProofContext>& context,
                       const proto::json::JsonValue& own_addr, StageLabel& stage, const StreamSource& get_stream,
                       Deadline deadline) {
  if (deadline == Deadline::max()) deadline = Clock::now() + kProofBound;
  Exchange ex(role, subnets, context, own_addr, stage, deadline);
  return ex.run(own_key, peer_id, get_stream);
}

}  // namespace qel::net::seedproofx
