// The seed proof over the mesh's QUIC connections.
#include <memory>

#include "net/quic/quic.hpp"
#include "net/seedproof/exchange.hpp"

namespace qel::net::seedproofx {

namespace {

// Owns both halves of one bidirectional stream for as long as the exchange holds it. The results
// of the QUIC calls shrink to a bool, so the exchange treats a missed deadline and a broken stream
// alike: it stops.
class QuicProofStream final : public ProofStream {
 public:
  explicit QuicProofStream(quic::BiStream s) : s_(std::move(s)) {}

  bool write_all(std::span<const std::uint8_t> bytes, Deadline deadline) override {
    return s_.send.write_all(bytes, deadline).has_value();
  }
  bool read_exact(std::span<std::uint8_t> out, Deadline deadline) override {
    return s_.recv.read_exact(out, deadline).has_value();
  }
  // The result is dropped because the exchange calls this last, when no later step depends on it.
  void finish() override { (void)s_.send.finish(); }

 private:
  quic::BiStream s_;
};

// Adapts one half to the frame routines, which need only that half.
class HalfStream final : public ProofStream {
 public:
  // Both pointers are borrowed, so the halves must outlive this object. The frame routines below
  // pass one half and null for the other; using the absent direction returns false instead of
  // dereferencing null.
  HalfStream(quic::SendStream* send, quic::RecvStream* recv) : send_(send), recv_(recv) {}
  bool write_all(std::span<const std::uint8_t> bytes, Deadline deadline) override {
    return send_ != nullptr && send_->write_all(bytes, deadline).has_value();
  }
  bool read_exact(std::span<std::uint8_t> out, Deadline deadline) override {
    return recv_ != nullptr && recv_->read_exact(out, deadline).has_value();
  }
  // The half belongs to the caller, who may send further frames on it, so nothing is ended here.
  void finish() override {}

 private:
  quic::SendStream* send_;
  quic::RecvStream* recv_;
};

// Both roles meet here and differ only in how the stream is obtained. The peer's id comes from the
// connection, not from a message, which ties the tags to the key the transport authenticated.
ProofOutcome run_on(seedproof::Role role, const proto::identity::PublicKey& own_key, quic::Connection& connection,
                    const std::vector<SubnetSeed>& subnets, const std::optional<ProofContext>& context,
                    const proto::json::JsonValue& own_addr, StageLabel& stage, Deadline deadline) {
  // The connection is captured by reference, which holds because run_proof calls the source before
  // it returns. The deadline passed in is the one run_proof settled on, so opening or accepting is
  // bounded even when the caller gave none.
  StreamSource source = [&connection, role](Deadline d) -> std::unique_ptr<ProofStream> {
    auto s = role == seedproof::Role::Dialer ? connection.open_bi(d) : connection.accept_bi(d);
    if (!s) return nullptr;
    return std::make_unique<QuicProofStream>(std::move(*s));
  };
  return run_proof(role, own_key, connection.remote_id(), subnets, context, own_addr, stage, source, deadline);
}

}  // namespace

bool write_frame(quic::SendStream& send, std::span<const std::uint8_t> bytes, Deadline deadline) {
  HalfStream half(&send, nullptr);
  // The cast selects the ProofStream overload, which adds the length prefix: a body of 5 bytes
  // goes out as 00 00 00 05 and then the body, 9 bytes in one write.
  return write_frame(static_cast<ProofStream&>(half), bytes, deadline);
}

std::optional<std::vector<std::uint8_t>> read_frame(quic::RecvStream& recv, std::size_t limit, Deadline deadline) {
  HalfStream half(nullptr, &recv);
  return read_frame(static_cast<ProofStream&>(half), limit, deadline);
}

ProofOutcome run_dialer(const proto::identity::PublicKey& own_key, quic::Connection& connection,
                        const std::vector<SubnetSeed>& subnets, const std::optional<ProofContext>& context,
                        const proto::json::JsonValue& own_addr, StageLabel& stage, Deadline deadline) {
  return run_on(seedproof::Role::Dialer, own_key, connection, subnets, context, own_addr, stage, deadline);
}

ProofOutcome run_acceptor(const proto::identity::PublicKey& own_key, quic::Connection& connection,
                          const std::vector<SubnetSeed>& subnets, const std::optional<ProofContext>& context,
                          const proto::json::JsonValue& own_addr, StageLabel& stage, Deadline deadline) {
  return run_on(seedproof::Role::Acceptor, own_key, connection, subnets, context, own_addr, stage, deadline);
}

}  // namespace qel::net::seedproofx
