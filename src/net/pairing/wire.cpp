/*
 * Converts pairing messages between typed structs and bytes, and moves them over a QUIC stream as
 * a length followed by a body. On the way out, encode picks the encoder for the variant's current
 * type and write_frame puts the length in front. On the way in, read_frame checks the length,
 * reads the body and hands it to decode_pairing_frame, which dispatches on the first byte. The
 * decoders share a Reader whose position only moves forward, so fields must be read in the order
 * the encoder wrote them. Optional tails are recognised by bytes being left over, and failures
 * come back as PairingError values.
 */
#include "net/pairing/wire.hpp"

#include <algorithm>

#include "platform/utf8.hpp"
#include "proto/json.hpp"

namespace qel::net::pairing_wire {

namespace {

// The first byte of each body. These numbers are not PairFrame's variant indexes, where Hello is 0
// and Abort 7, and changing one breaks the exchange with a peer that still uses the old value.
enum : std::uint8_t {
  kTagAbort = 0,
  kTagHello = 1,
  kTagAnnounce = 2,
  kTagSpake1 = 3,
  kTagSpake2 = 4,
  kTagConfirm = 5,
  kTagDone = 6,
  kTagSeed = 7,
};

constexpr std::string_view kTruncated = "frame truncated";

// Big-endian, keeping the low 32 bits of n: 300 is written as 00 00 01 2c. Reader::u32 is the
// inverse.
void put_u32(Bytes& out, std::uint64_t n) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((n >> s) & 0xff));
}
void put_u64(Bytes& out, std::uint64_t n) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>((n >> s) & 0xff));
}
// A field is its u32 length and then its bytes, so an empty one still takes four bytes and the
// reader can find where the next begins.
void put_field(Bytes& out, std::span<const std::uint8_t> b) {
  put_u32(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}
void put_field(Bytes& out, std::string_view s) {
  put_u32(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// A read position over one body; every read checks the bytes left first.
class Reader {
 public:
  // Keeps a view and no copy: the body must outlive the Reader and the spans that field() returns,
  // which point into it.
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  // The subtraction can't wrap because each read checks the bytes left before it advances pos_, so
  // pos_ stays at or below the size.
  std::size_t left() const { return b_.size() - pos_; }

  qel::Result<std::uint8_t, PairingError> byte() {
    if (left() < 1) return truncated();
    return b_[pos_++];
  }
  qel::Result<std::uint64_t, PairingError> u64() {
    if (left() < 8) return truncated();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  qel::Result<std::uint32_t, PairingError> u32() {
    if (left() < 4) return truncated();
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  // N comes from the caller's type and no count is on the wire, so both sides must agree on it: 32
  // for a tag, 20 for a seed.
  template <std::size_t N>
  qel::Result<std::array<std::uint8_t, N>, PairingError> fixed() {
    if (left() < N) return truncated();
    std::array<std::uint8_t, N> out{};
    std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(pos_), N, out.begin());
    pos_ += N;
    return out;
  }
  // A u32 count, then that many bytes; the count is checked before anything is held.
  qel::Result<std::span<const std::uint8_t>, PairingError> field() {
    if (left() < 4) return truncated();
    std::size_t n = 0;
    // The count is peeked at without moving pos_, so a refused field leaves the position at its
    // start.
    for (int i = 0; i < 4; ++i) n = (n << 8) | b_[pos_ + static_cast<std::size_t>(i)];
    if (n > kMaxField) return std::unexpected(PairingError::protocol("field length out of range"));
    // At least 4 bytes are left here, so the subtraction can't wrap. With 10 left and a count of
    // 7, 6 is less than 7 and the field is refused.
    if (left() - 4 < n) return truncated();
    pos_ += 4;
    auto out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // Copies the field into an owned string and then checks it; `what` only names the field in the
  // UTF-8 error, as in "subnet name not utf-8".
  qel::Result<std::string, PairingError> text(std::string_view what) {
    QEL_TRY(f, field());
    std::string s(f.begin(), f.end());
    if (!platform::utf8::is_valid_utf8(s)) return std::unexpected(PairingError::protocol(std::string(what) + " not utf-8"));
    return s;
  }

 private:
  static std::unexpected<PairingError> truncated() { return std::unexpected(PairingError::protocol(std::string(kTruncated))); }
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

qel::Result<PairFrame, PairingError> decode_hello(Reader& r) {
  Hello h;
  auto name = r.text("subnet name");
  if (!name) return std::unexpected(name.error());
  h.subnet = std::move(*name);
  QEL_TRY(step, r.u64());
  h.step = step;
  // Bytes left after the step are the only sign of an intro. A label with no machine id field
  // after it fails as truncated, so a decoded Intro has had both fields sent, as encode_hello
  // writes them.
  if (r.left() > 0) {
    auto label = r.text("intro label");
    if (!label) return std::unexpected(label.error());
    auto mid = r.text("intro machine id");
    if (!mid) return std::unexpected(mid.error());
    h.intro = Intro{std::move(*label), std::move(*mid)};
  }
  return h;
}

qel::Result<PairFrame, PairingError> decode_spake2(Reader& r) {
  Spake2 s;
  QEL_TRY(m1, r.field());
  s.first.message.assign(m1.begin(), m1.end());
  QEL_TRY(t1, r.fixed<32>());
  s.first.tag = t1;
  // As in decode_hello, leftover bytes announce the optional part; a second message without its
  // full tag fails the whole frame.
  if (r.left() > 0) {
    QEL_TRY(m2, r.field());
    QEL_TRY(t2, r.fixed<32>());
    s.second = SpakeAnswer{Bytes(m2.begin(), m2.end()), t2};
  }
  return s;
}

qel::Result<PairFrame, PairingError> decode_seed(Reader& r, std::size_t body_len) {
  // 29 is the tag byte, the 20-byte seed and the u64 epoch. body_len counts the tag, which the
  // Reader has already been moved past.
  if (body_len < 29) return std::unexpected(PairingError::protocol(std::string(kTruncated)));
  Seed s;
  QEL_TRY(seed, r.fixed<20>());
  s.seed = seed;
  QEL_TRY(epoch, r.u64());
  s.epoch = epoch;
  // A frame may end here: the roster and tombstones are then empty, and the admin seed and mode
  // unset.
  if (r.left() == 0) return s;
  // Entries are read one by one: a count the data does not back fails at the first
  // missing field, and nothing is reserved from it.
  QEL_TRY(n, r.u32());
  // The reads follow the order of encode_seed's row loop. Values wait in locals until the whole
  // row is read, and a failure in one row discards the whole Seed.
  for (std::uint32_t i = 0; i < n; ++i) {
    store::RosterEntry e;
    auto pk = r.text("roster pubkey");
    if (!pk) return std::unexpected(pk.error());
    auto label = r.text("roster label");
    if (!label) return std::unexpected(label.error());
    auto mid = r.text("roster machine_id");
    if (!mid) return std::unexpected(mid.error());
    QEL_TRY(addr, r.field());
    auto seen = r.text("roster last_seen");
    if (!seen) return std::unexpected(seen.error());
    QEL_TRY(lease, r.u64());
    e.pubkey_hex = std::move(*pk);
    e.label = std::move(*label);
    e.machine_id = std::move(*mid);
    // An empty field is how encode_seed writes an absent address, so it is skipped and not parsed
    // as JSON.
    if (!addr.empty()) {
      auto v = proto::json::parse_value(std::string_view(reinterpret_cast<const char*>(addr.data()), addr.size()));
      if (!v) return std::unexpected(PairingError::protocol("roster address not json"));
      e.address = std::move(*v);
    }
    e.last_seen = std::move(*seen);
    e.lease_epoch = lease;
    s.roster.push_back(std::move(e));
  }
  QEL_TRY(m, r.u32());
  for (std::uint32_t i = 0; i < m; ++i) {
    auto pk = r.text("tombstone pubkey");
    if (!pk) return std::unexpected(pk.error());
    auto stamp = r.text("tombstone stamp");
    if (!stamp) return std::unexpected(stamp.error());
    // No subnet is on the wire for a tombstone; merge_received_roster fills it in later.
    s.tombstones.push_back(store::Tombstone{std::move(*pk), {}, std::move(*stamp)});
  }
  // The second place a frame may end, leaving the admin seed and mode unset.
  if (r.left() == 0) return s;
  QEL_TRY(admin_len, r.u32());
  // The count doubles as a presence flag. Other lengths are refused before the fixed 20-byte read,
  // which would otherwise leave the mode to be read from the wrong position.
  if (admin_len != 0 && admin_len != 20)
    return std::unexpected(PairingError::protocol("admin seed is " + std::to_string(admin_len) + " bytes, want 20"));
  if (admin_len == 20) {
    QEL_TRY(admin, r.fixed<20>());
    s.admin_seed = admin;
  }
  QEL_TRY(mode, r.byte());
  // 0 means that the sender declared no mode, which leaves it unset; a byte above 2 fails the
  // frame and is not taken as undeclared.
  switch (mode) {
    case 0: break;
    case 1: s.mode = store::Mode::Open; break;
    case 2: s.mode = store::Mode::Closed; break;
    default: return std::unexpected(PairingError::protocol("unknown subnet mode byte " + std::to_string(mode)));
  }
  // The seed epochs the removals were made under, one per tombstone, where the sender
  // says them; a responder of an earlier build ends at the mode.
  if (r.left() == 0) return s;
  QEL_TRY(epochs, r.u32());
  // Epochs are matched to tombstones by position, so the counts must agree: 2 epochs for 3
  // tombstones is refused. With no tombstones the count must be 0.
  if (epochs != s.tombstones.size())
    return std::unexpected(PairingError::protocol("tombstone epochs for " + std::to_string(epochs) + " of " +
                                                  std::to_string(s.tombstones.size()) + " tombstones"));
  for (auto& t : s.tombstones) {
    QEL_TRY(epoch, r.u64());
    t.epoch = epoch;
  }
  return s;
}

std::string stream_text(const quic::Error& e) { return e.text; }

}  // namespace

std::string_view kind_name(const PairFrame& f) {
  static constexpr std::string_view kNames[] = {"Hello", "Announce", "Spake1", "Spake2",
                                                "Confirm", "Done", "Seed", "Abort"};
  // Indexed by the variant's declaration order, so a change to PairFrame's list needs the same
  // change in kNames, or frames get the wrong name or index past its end.
  return kNames[f.index()];
}

std::string PairingError::display() const {
  switch (kind) {
    case Kind::Io: return "pairing wire io: " + text;
    case Kind::Protocol: return "pairing wire protocol error: " + text;
    case Kind::Refused:
      // Only a missing wait means busy; a wait of 0 seconds still gives the rate-limited text.
      if (!retry_secs) return "pairing refused: a pairing ceremony is already active for this subnet";
      return "pairing refused: pairing rate-limited \u2014 retry in " + std::to_string(*retry_secs) + "s";
    case Kind::StepOutsideWindow: return "pairing rejected: TOTP step outside the \u00b11 window";
    case Kind::NoSuchSubnet: return "pairing rejected: unknown subnet " + text;
    case Kind::Spake: return spake ? spake->display() : std::string();
    case Kind::Revoked: {
      // With a node the text is the answering member's account of the key it refused; without one
      // it addresses the refused joiner, which is the form abort_to_error produces. For a named
      // node, undated is tested first, so an epoch is not shown beside it.
      if (!node.empty()) {
        if (undated)
          return "pairing refused: node " + node + " is revoked from subnet '" + text +
                 "' here by a removal heard without the seed epoch it was made under, and no code lets it back in "
                 "until a member tells that epoch";
        const std::string held = epoch ? " under seed epoch " + std::to_string(*epoch) + ", the one held here now" : "";
        return "pairing refused: node " + node + " is revoked from subnet '" + text + "' here" + held +
               ", and no code of that seed lets it back in: it can join once the seed rotates (at the close of a "
               "revoke's window, or now with `qel subnet revoke " + node + " --force-rotate-seed` on a member)";
      }
      const std::string under = epoch ? " under seed epoch " + std::to_string(*epoch) + ", the one it holds now" : "";
      const std::string refused =
          "pairing refused: the member that answered holds this node revoked from subnet '" + text + "'" + under;
      const std::string way_back =
          "wait for the rotation the revoke scheduled (at the close of its window, within the hour), or have a member "
          "rotate now with `qel subnet revoke <this node> --force-rotate-seed`; then join with the code a member "
          "shows (`qel subnet show-code " + text + "` there)";
      // An undated removal may be settled by the member hearing the epoch, so trying again comes
      // first and way_back is the fallback. In the dated case way_back follows directly after the
      // hint about a recent rotation.
      if (undated)
        return refused +
               ", by a removal it heard without the seed epoch it was made under: until another member tells it "
               "that epoch, it lets this node in under no seed. Right after a revoke that rotated the seed this "
               "takes seconds: try again shortly. If it still refuses after a minute, " + way_back;
      return refused +
             ". If a member rotated the seed moments ago (`qel subnet revoke <this node> --force-rotate-seed`) and "
             "the code is one it showed since, this member is still on the old seed: try again shortly. Otherwise "
             "the seed this node held when it was revoked still gives its codes, so no pairing under it lets it back "
             "in: " + way_back;
    }
  }
  // Each enumerator returns inside the switch, so this is reached only by a value outside the
  // enum.
  return text;
}

// Subnet "ab" at step 5 without an intro gives 1 + 4 + 2 + 8 = 15 bytes. An intro adds two
// length-prefixed fields, both or neither.
Bytes encode_hello(std::string_view subnet, std::uint64_t step, const std::optional<Intro>& intro) {
  Bytes out{kTagHello};
  put_field(out, subnet);
  put_u64(out, step);
  if (intro) {
    put_field(out, intro->label);
    put_field(out, intro->machine_id);
  }
  return out;
}

Bytes encode_announce(std::uint64_t epoch) {
  Bytes out{kTagAnnounce};
  put_u64(out, epoch);
  return out;
}

Bytes encode_spake1(std::span<const std::uint8_t> message) {
  Bytes out{kTagSpake1};
  put_field(out, message);
  return out;
}

Bytes encode_spake2(std::span<const std::uint8_t> message, const Tag& tag, const std::optional<SpakeAnswer>& second) {
  Bytes out{kTagSpake2};
  put_field(out, message);
  // The tag goes out without a length, since decode_spake2 reads it as exactly 32 bytes.
  out.insert(out.end(), tag.begin(), tag.end());
  if (second) {
    put_field(out, second->message);
    out.insert(out.end(), second->tag.begin(), second->tag.end());
  }
  return out;
}

Bytes encode_confirm(const Tag& tag) {
  Bytes out{kTagConfirm};
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

Bytes encode_done(bool accepted) { return Bytes{kTagDone, static_cast<std::uint8_t>(accepted ? 1 : 0)}; }

Bytes encode_seed(const SeedBytes& seed, std::uint64_t epoch, const std::vector<store::RosterEntry>& roster,
                  const std::vector<store::Tombstone>& tombstones, const std::optional<SeedBytes>& admin_seed,
                  std::optional<store::Mode> mode) {
  Bytes out{kTagSeed};
  out.insert(out.end(), seed.begin(), seed.end());
  put_u64(out, epoch);
  put_u32(out, roster.size());
  for (auto& e : roster) {
    put_field(out, e.pubkey_hex);
    put_field(out, e.label);
    put_field(out, e.machine_id);
    // An absent address still writes an empty field, keeping five fields in each row so that the
    // reader stays aligned.
    put_field(out, e.address ? proto::json::to_compact(*e.address) : std::string());
    put_field(out, e.last_seen);
    put_u64(out, e.lease_epoch);
  }
  put_u32(out, tombstones.size());
  for (auto& t : tombstones) {
    put_field(out, t.pubkey_hex);
    put_field(out, t.stamp);
  }
  if (admin_seed) {
    put_u32(out, 20);
    out.insert(out.end(), admin_seed->begin(), admin_seed->end());
  } else {
    put_u32(out, 0);
  }
  // 0 for undeclared, 1 for Open, 2 otherwise; decode_seed's switch on the mode has to match.
  out.push_back(!mode ? 0 : (*mode == store::Mode::Open ? 1 : 2));
  // After the mode, where a reader of the frame as it was stops reading.
  put_u32(out, tombstones.size());
  // Same order as the tombstone loop above, since decode_seed pairs epochs and tombstones by
  // position.
  for (auto& t : tombstones) put_u64(out, t.epoch);
  return out;
}

// These sums mirror encode_seed and must change with it. The fixed part is 66 bytes and counts the
// admin seed even when there is none, where the frame spends 46, so it is an upper bound.
net::seedproofx::RowCosts seed_row_costs() {
  // The tag, seed, epoch, two counts, the admin seed with its count, the mode, the
  // count of the removals' epochs; a u32 length before every field.
  return {
      .fixed = 1 + 20 + 8 + 4 + 4 + 4 + 20 + 1 + 4,
      .member =
          [](const store::RosterEntry& e) {
            const std::size_t addr = e.address ? proto::json::to_compact(*e.address).size() : 0;
            // Five u32 lengths and the u64 lease epoch make 28 bytes before the texts. The address
            // is serialized here just to measure it.
            return 5 * 4 + 8 + e.pubkey_hex.size() + e.label.size() + e.machine_id.size() + addr + e.last_seen.size();
          },
      .stone = [](const store::Tombstone& t) { return 2 * 4 + 8 + t.pubkey_hex.size() + t.stamp.size(); },
  };
}

Bytes encode_abort(std::uint8_t reason, std::uint64_t value, bool undated) {
  Bytes out{kTagAbort, reason};
  put_u64(out, value);
  // Written only when true, so the body is 10 bytes without the flag and 11 with it.
  if (undated) out.push_back(1);
  return out;
}

// std::visit needs an overload for each alternative of PairFrame, so a new frame type without an
// encoder here does not compile.
Bytes encode(const PairFrame& f) {
  struct V {
    Bytes operator()(const Hello& h) const { return encode_hello(h.subnet, h.step, h.intro); }
    Bytes operator()(const Announce& a) const { return encode_announce(a.epoch); }
    Bytes operator()(const Spake1& s) const { return encode_spake1(s.message); }
    Bytes operator()(const Spake2& s) const { return encode_spake2(s.first.message, s.first.tag, s.second); }
    Bytes operator()(const Confirm& c) const { return encode_confirm(c.tag); }
    Bytes operator()(const Done& d) const { return encode_done(d.accepted); }
    Bytes operator()(const Seed& s) const {
      return encode_seed(s.seed, s.epoch, s.roster, s.tombstones, s.admin_seed, s.mode);
    }
    Bytes operator()(const Abort& a) const { return encode_abort(a.reason, a.value, a.undated); }
  };
  return std::visit(V{}, f);
}

qel::Result<PairFrame, PairingError> decode_pairing_frame(std::span<const std::uint8_t> body) {
  if (body.empty()) return std::unexpected(PairingError::protocol(std::string(kTruncated)));
  std::uint8_t tag = body[0];
  // Refusing 8 and above here leaves kTagSeed as the one tag that can reach the switch's default.
  if (tag >= 8) return std::unexpected(PairingError::protocol("unknown frame tag " + std::to_string(tag)));
  Reader r(body.subspan(1));
  // Counts from the start of the body, tag included: Abort needs 10 for its tag, reason and u64
  // value, and Confirm 33 for its tag byte and 32-byte tag.
  auto need = [&](std::size_t n) -> qel::Result<void, PairingError> {
    if (body.size() < n) return std::unexpected(PairingError::protocol(std::string(kTruncated)));
    return {};
  };
  switch (tag) {
    case kTagAbort: {
      QEL_TRY_VOID(need(10));
      QEL_TRY(reason, r.byte());
      QEL_TRY(value, r.u64());
      // The extra byte is looked at only for Revoked. Without it the flag stays false, and when
      // present only the value 1 sets it.
      if (reason != static_cast<std::uint8_t>(AbortReason::Revoked) || r.left() == 0) return Abort{reason, value};
      QEL_TRY(undated, r.byte());
      return Abort{reason, value, undated == 1};
    }
    case kTagHello: return decode_hello(r);
    case kTagAnnounce: {
      QEL_TRY_VOID(need(9));
      QEL_TRY(epoch, r.u64());
      return Announce{epoch};
    }
    case kTagSpake1: {
      QEL_TRY(m, r.field());
      return Spake1{Bytes(m.begin(), m.end())};
    }
    case kTagSpake2: return decode_spake2(r);
    case kTagConfirm: {
      QEL_TRY_VOID(need(33));
      QEL_TRY(t, r.fixed<32>());
      return Confirm{t};
    }
    case kTagDone: {
      QEL_TRY_VOID(need(2));
      QEL_TRY(b, r.byte());
      // A nonzero byte counts as accepted, though encode_done writes only 0 or 1.
      return Done{b != 0};
    }
    default: return decode_seed(r, body.size());
  }
}

// The case numbers are those of AbortReason. The frame carries no subnet name, so the caller
// supplies the one it asked for.
PairingError abort_to_error(std::uint8_t reason, std::uint64_t value, std::string_view requested_subnet,
                            bool undated) {
  switch (reason) {
    case 1: return PairingError::refused(std::nullopt);
    case 2: return PairingError::refused(value);
    case 3: return PairingError::step_outside_window();
    case 4: return PairingError::no_such_subnet(std::string(requested_subnet));
    case 5:
    // Reasons 5 and 6 both become a confirmation failure, so the resulting error does not tell
    // which side's step failed.
    case 6: return PairingError::from_spake(pairing::SpakeError::confirmation_failed());
    // A value of 0 becomes "no epoch" in PairingError::revoked, and display() then leaves the
    // epoch out of its text.
    case 7: return PairingError::revoked(std::string(requested_subnet), value, {}, undated);
    default: return PairingError::protocol("unknown abort reason " + std::to_string(reason));
  }
}

PairingError unexpected_frame(std::string_view expected, const PairFrame& received) {
  return PairingError::protocol("expected " + std::string(expected) + ", got " + std::string(kind_name(received)));
}

qel::Result<PairFrame, PairingError> read_frame(quic::RecvStream& recv, quic::Deadline deadline) {
  std::array<std::uint8_t, 4> len{};
  if (auto r = recv.read_exact(len, deadline); !r) return std::unexpected(PairingError::io("read len: " + stream_text(r.error())));
  // The bytes are widened to 64 bits before shifting; as a plain int, a high first byte shifted by
  // 24 would reach the sign bit.
  std::uint64_t n = (std::uint64_t{len[0]} << 24) | (std::uint64_t{len[1]} << 16) | (std::uint64_t{len[2]} << 8) | len[3];
  // Tested before the body is allocated, so a peer's length can't ask for more than kMaxFrame. 00
  // 01 00 00 is 65536 and passes, one more is refused, and 0 would leave no tag byte.
  if (n == 0 || n > kMaxFrame)
    return std::unexpected(PairingError::protocol("frame length " + std::to_string(n) + " out of range"));
  Bytes body(n, 0);
  if (auto r = recv.read_exact(body, deadline); !r)
    return std::unexpected(PairingError::io("read body: " + stream_text(r.error())));
  // The body is a local buffer; the decoders copy what they keep, so the returned frame does not
  // depend on it.
  return decode_pairing_frame(body);
}

qel::Result<void, PairingError> write_frame(quic::SendStream& send, std::span<const std::uint8_t> body,
                                           quic::Deadline deadline) {
  Bytes len;
  // Length and body are two writes under the same deadline. If the second fails, the peer may
  // already hold a length with no complete body, so the stream can't carry another frame.
  put_u32(len, static_cast<std::uint32_t>(body.size()));
  if (auto r = send.write_all(len, deadline); !r) return std::unexpected(PairingError::io("write len: " + stream_text(r.error())));
  if (auto r = send.write_all(body, deadline); !r)
    return std::unexpected(PairingError::io("write body: " + stream_text(r.error())));
  return {};
}

qel::Result<void, PairingError> send_abort(quic::SendStream& send, std::uint8_t reason, std::uint64_t value,
                                          quic::Deadline deadline) {
  // The flag is left at its default, so the body sent is 10 bytes. A failed write returns here,
  // before finish() is called.
  QEL_TRY_VOID(write_frame(send, encode_abort(reason, value), deadline));
  (void)send.finish();
  return {};
}

}  // namespace qel::net::pairing_wire

namespace qel::net::pairing {

void merge_received_roster(store::RosterStore& roster, std::string_view subnet,
                           const std::vector<store::RosterEntry>& entries,
                           const std::vector<store::Tombstone>& tombstones, std::uint64_t seed_epoch) {
  // Entries are copied because each needs its subnet set. Members go in before tombstones, so a
  // removal in the same Seed is applied after the member it names was added.
  for (auto e : entries) {
    e.subnet = std::string(subnet);
    (void)roster.upsert_member(std::move(e));
  }
  // A member's removals, judged here as they were made, not by when they came.
  for (auto t : tombstones) {
    t.subnet = std::string(subnet);
    // Has to run before take_tombstone, so that the roster judges the removal with its epoch
    // settled; seed_epoch stands in where the sender gave none.
    store::removal::date_arrival(t, seed_epoch);
    (void)roster.take_tombstone(t);
  }
}

// The type fixes the length at 32, but the bytes may still be refused as a key, and that comes
// back as a Protocol error.
qel::Result<proto::identity::PublicKey, PairingError> peer_public_key(std::span<const std::uint8_t, 32> remote_id) {
  auto k = proto::identity::public_key_from_bytes(remote_id);
  if (!k) return std::unexpected(PairingError::protocol("invalid remote id: " + k.error().message()));
  return *k;
}

}  // namespace qel::net::pairing
