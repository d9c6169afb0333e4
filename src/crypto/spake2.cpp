#include "crypto/spake2.hpp"

#include <sodium.h>

#include <algorithm>

#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "crypto/sha512.hpp"

namespace qel::crypto::spake2 {

namespace {

constexpr std::string_view kPwLabel = "qel-core/pairing/spake2/pw/v1";
constexpr std::string_view kKeyLabel = "qel-core/pairing/spake2/key/v1";

// Frozen: the points the seeds kSeedM and kSeedN generate (a test re-derives them).
constexpr group::Point kM = {0xd0, 0x48, 0x03, 0x2c, 0x6e, 0xa0, 0xb6, 0xd6, 0x97, 0xdd, 0xc2,
                             0xe8, 0x6b, 0xda, 0x85, 0xa3, 0x3a, 0xda, 0xc9, 0x20, 0xf1, 0xbf,
                             0x18, 0xe1, 0xb0, 0xc6, 0xd1, 0x66, 0xa5, 0xce, 0xcd, 0xaf};
constexpr group::Point kN = {0xd3, 0xbf, 0xb5, 0x18, 0xf4, 0x4f, 0x34, 0x30, 0xf2, 0x9d, 0x0c,
                             0x92, 0xaf, 0x50, 0x38, 0x65, 0xa1, 0xed, 0x32, 0x81, 0xdc, 0x69,
                             0xb3, 0x5d, 0xd8, 0x68, 0xba, 0x85, 0xf8, 0x86, 0xc4, 0xab};

void put_be32(std::vector<std::uint8_t>& out, std::size_t n) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((n >> s) & 0xff));
}

void lp(Sha256& h, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> len;
  put_be32(len, bytes.size());
  h.update(len);
  h.update(bytes);
}

std::uint8_t side_byte(Side s) { return s == Side::A ? 0x41 : 0x42; }

}  // namespace

const group::Point& point_m() { return kM; }
const group::Point& point_n() { return kN; }

group::Scalar password_scalar(std::string_view password) {
  std::vector<std::uint8_t> in(kPwLabel.begin(), kPwLabel.end());
  put_be32(in, password.size());
  in.insert(in.end(), password.begin(), password.end());
  auto digest = sha512(in);
  auto w = group::reduce(digest);
  sodium_memzero(in.data(), in.size());
  sodium_memzero(digest.data(), digest.size());
  return w;
}

State::~State() {
  sodium_memzero(w_.data(), w_.size());
  sodium_memzero(scalar_.data(), scalar_.size());
}

qel::Result<State, Error> start(Side side, std::string_view password, std::span<const std::uint8_t> id_a,
                                std::span<const std::uint8_t> id_b, const ByteSource& source) {
  State st;
  st.side_ = side;
  st.w_ = password_scalar(password);
  st.id_a_.assign(id_a.begin(), id_a.end());
  st.id_b_.assign(id_b.begin(), id_b.end());
  std::array<std::uint8_t, 64> wide{};
  if (source)
    source(wide);
  else
    random::fill(wide);
  st.scalar_ = group::reduce(wide);
  sodium_memzero(wide.data(), wide.size());
  auto xg = group::mul_base(st.scalar_);
  auto wm = group::mul(st.w_, side == Side::A ? kM : kN);
  if (!xg || !wm) return std::unexpected(Error{"invalid scalar"});
  auto elem = group::add(*xg, *wm);
  if (!elem) return std::unexpected(Error{"invalid group element"});
  st.msg_[0] = side_byte(side);
  std::copy(elem->begin(), elem->end(), st.msg_.begin() + 1);
  return st;
}

qel::Result<Key, Error> finish(State&& state, std::span<const std::uint8_t> peer_message) {
  State st = std::move(state);
  if (peer_message.size() != kMessageLen)
    return std::unexpected(Error{"bad message length " + std::to_string(peer_message.size())});
  Side peer = st.side_ == Side::A ? Side::B : Side::A;
  if (peer_message[0] != side_byte(peer)) return std::unexpected(Error{"wrong side byte"});
  group::Point elem{};
  std::copy(peer_message.begin() + 1, peer_message.end(), elem.begin());
  if (!group::is_valid_point(elem)) return std::unexpected(Error{"invalid group element"});
  // The peer's blinding: w·N for a message from B, w·M for one from A.
  auto blind = group::mul(st.w_, peer == Side::B ? kN : kM);
  if (!blind) return std::unexpected(Error{"invalid group element"});
  auto unblinded = group::sub(elem, *blind);
  if (!unblinded) return std::unexpected(Error{"invalid group element"});
  auto z = group::mul(st.scalar_, *unblinded);
  if (!z) return std::unexpected(Error{"invalid group element"});

  std::span<const std::uint8_t> own(st.msg_.data() + 1, 32);
  std::span<const std::uint8_t> theirs(elem.data(), 32);
  Sha256 h;
  h.update(kKeyLabel);
  lp(h, st.id_a_);
  lp(h, st.id_b_);
  lp(h, st.side_ == Side::A ? own : theirs);
  lp(h, st.side_ == Side::A ? theirs : own);
  lp(h, *z);
  lp(h, st.w_);
  Key k = h.final();
  sodium_memzero(z->data(), z->size());
  return k;
}

}  // namespace qel::crypto::spake2
