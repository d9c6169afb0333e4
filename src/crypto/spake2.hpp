// SPAKE2 over edwards25519 (the RFC 9382 construction with its M and N), as the
// pairing ceremony runs it: side A and side B, a password, the two identities, one
// message each way, one shared key.
//
//   w = reduce(SHA-512("qel-core/pairing/spake2/pw/v1" || u32be len(pw) || pw))
//   A = "A" || x·G + w·M        B = "B" || y·G + w·N
//   Z = x·(B - w·N) on side A,  y·(A - w·M) on side B
//   K = SHA-256("qel-core/pairing/spake2/key/v1" || lp(idA) || lp(idB) || lp(A elem)
//               || lp(B elem) || lp(Z) || lp(w)),  lp = u32be length then bytes
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519_group.hpp"
#include "platform/result.hpp"

namespace qel::crypto::spake2 {

inline constexpr std::size_t kMessageLen = 33;
inline constexpr std::size_t kKeyLen = 32;
using Message = std::array<std::uint8_t, kMessageLen>;
using Key = std::array<std::uint8_t, kKeyLen>;

// The seed texts of M and N, and the points they give.
inline constexpr std::string_view kSeedM = "edwards25519 point generation seed (M)";
inline constexpr std::string_view kSeedN = "edwards25519 point generation seed (N)";
const group::Point& point_m();
const group::Point& point_n();

enum class Side : std::uint8_t { A, B };

// The SPAKE2 layer's own failure texts: "bad message length {n}", "wrong side byte",
// "invalid group element".
struct Error {
  std::string text;
  bool operator==(const Error&) const = default;
};

// Fills the span with bytes; side A's scalar is drawn from it (64 bytes, reduced).
using ByteSource = std::function<void(std::span<std::uint8_t>)>;

// The password scalar w.
group::Scalar password_scalar(std::string_view password);

// One side of one exchange; its secrets are overwritten when it is destroyed.
class State {
 public:
  State(const State&) = default;
  State& operator=(const State&) = default;
  State(State&&) = default;
  State& operator=(State&&) = default;
  ~State();

  Side side() const { return side_; }
  const Message& message() const { return msg_; }

 private:
  State() = default;
  Side side_ = Side::A;
  group::Scalar w_{};
  group::Scalar scalar_{};
  Message msg_{};
  std::vector<std::uint8_t> id_a_, id_b_;

  friend qel::Result<State, Error> start(Side, std::string_view, std::span<const std::uint8_t>,
                                         std::span<const std::uint8_t>, const ByteSource&);
  friend qel::Result<Key, Error> finish(State&&, std::span<const std::uint8_t>);
};

// Starts a side, its scalar from `source` (the system random source when empty). Fails
// only for a zero scalar, which no honest source gives.
qel::Result<State, Error> start(Side side, std::string_view password, std::span<const std::uint8_t> id_a,
                                std::span<const std::uint8_t> id_b, const ByteSource& source = {});

// The shared key from the peer's message; the state is spent.
qel::Result<Key, Error> finish(State&& state, std::span<const std::uint8_t> peer_message);

}  // namespace qel::crypto::spake2
