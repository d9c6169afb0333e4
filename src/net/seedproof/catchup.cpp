/*
 * Turns roster rows, tombstones, readmissions and handed-over seeds into length-prefixed frames
 * and back, and trims what is sent to a byte limit. Each encoder writes a count and then its rows,
 * and its decoder reads the same fields in the same order, giving up on the whole payload at the
 * first short or invalid one. The size functions repeat the encoders' layout by hand, so a change
 * to a frame has to be made in its encoder, its decoder and its size function together. For a
 * reply, fit_reply first removes what the peer already showed and then hands the rest to
 * fit_roster.
 */
#include "net/seedproof/catchup.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <set>

#include "crypto/random.hpp"
#include "net/seedproof/bytes.hpp"
#include "platform/utf8.hpp"
#include "proto/json.hpp"

namespace qel::net::seedproofx {

namespace bytes = seedproof::bytes;

namespace {

// Fails when the stated length runs past the input or the bytes are not valid UTF-8. The result is
// a copy, so it does not depend on the input buffer.
std::optional<std::string> read_text(bytes::Reader& r) {
  auto b = r.field();
  if (!b) return std::nullopt;
  std::string_view text = bytes::as_text(*b);
  if (!platform::utf8::is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

// Text fields in order; false at the first that does not read.
bool read_texts(bytes::Reader& r, std::initializer_list<std::string*> into) {
  // Fields read before a failure have already been assigned, so a caller must drop the half-filled
  // row on false.
  for (auto* text : into) {
    auto got = read_text(r);
    if (!got) return false;
    *text = std::move(*got);
  }
  return true;
}

// Tombstones and readmissions alike: node, subnet and stamp.
template <class Mark>
void write_marks(bytes::Writer& w, const std::vector<Mark>& marks) {
  w.u32(static_cast<std::uint32_t>(marks.size()));
  for (const auto& m : marks) {
    w.field(m.pubkey_hex);
    w.field(m.subnet);
    w.field(m.stamp);
  }
}

// Appends to `into`, so on false it may hold the rows read so far. Each row takes at least 12
// bytes, its three lengths, so a count larger than the input can back ends in a failed read.
template <class Mark>
bool read_marks(bytes::Reader& r, std::vector<Mark>& into) {
  auto count = r.u32();
  if (!count) return false;
  for (std::uint32_t i = 0; i < *count; ++i) {
    Mark m{};
    if (!read_texts(r, {&m.pubkey_hex, &m.subnet, &m.stamp})) return false;
    into.push_back(std::move(m));
  }
  return true;
}

}  // namespace

// The index points into `subnets`: that vector must outlive it and must not be resized meanwhile.
SubnetIndex index_subnets(const std::vector<SubnetSeed>& subnets) {
  SubnetIndex index;
  for (const auto& s : subnets) index.insert_or_assign(s.name, &s);
  return index;
}

// Declaring a destructor leaves this type without an implicit move, so std::move on an entry
// copies it. Each copy, including those a growing vector leaves behind, wipes its own seed here.
HandoverEntry::~HandoverEntry() { crypto::random::wipe(seed); }

std::vector<std::uint8_t> encode_roster(const RosterPayload& payload) {
  bytes::Writer w;
  w.u32(static_cast<std::uint32_t>(payload.members.size()));
  for (const auto& m : payload.members) {
    w.field(m.pubkey_hex);
    w.field(m.subnet);
    w.field(m.label);
    w.field(m.machine_id);
    // An empty field stands for no address. The two cases cannot be confused, since JSON text is
    // at least one character long.
    w.field(m.address ? proto::json::to_compact(*m.address) : std::string());
    w.field(m.last_seen);
    w.u64(m.lease_epoch);
  }
  write_marks(w, payload.tombstones);
  // Readmissions go in a frame of their own: a peer that reads this one as it always was
  // refuses anything after the tombstones.
  return w.take();
}

namespace {

// Five u32 lengths and the u64 epoch make 28 bytes before any text; fields of 64, 4, 10, 64 and
// 128 bytes bring a row to 298. It must match what encode_readmissions writes, or a frame could
// outgrow its limit.
std::size_t readmission_size(const store::Readmission& a) {
  return 5 * 4 + 8 + a.pubkey_hex.size() + a.subnet.size() + a.stamp.size() + a.by.size() + a.sig.size();
}

// Three lengths and the epoch: 20 bytes plus the text. The roster frame writes its tombstones
// without the epoch, hence the separate cost in roster_row_costs.
std::size_t removal_size(const store::Tombstone& t) {
  return 3 * 4 + 8 + t.pubkey_hex.size() + t.subnet.size() + t.stamp.size();
}

// The first marks, in order, whose encoding after the count fits `limit` bytes.
template <class Mark, class Size>
std::vector<const Mark*> fitting(const std::vector<Mark>& marks, Size size_of, std::size_t limit) {
  std::vector<const Mark*> out;
  // Starts at 4 for the row count. With a limit of 100 and marks of 40 and 60 bytes, the first
  // brings it to 44 and the second would make 104, so one is sent.
  std::size_t used = 4;
  for (const auto& m : marks) {
    // Stops at the first mark that does not fit instead of trying smaller ones after it, so the
    // result is an unbroken run from the front. The pointers refer to `marks`, which must stay
    // alive while they are used.
    if (used + size_of(m) > limit) break;
    used += size_of(m);
    out.push_back(&m);
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> encode_readmissions(const std::vector<store::Readmission>& back, std::size_t limit) {
  const auto sent = fitting(back, readmission_size, limit);
  bytes::Writer w;
  w.u32(static_cast<std::uint32_t>(sent.size()));
  for (const auto* a : sent) {
    w.field(a->pubkey_hex);
    w.field(a->subnet);
    w.field(a->stamp);
    w.field(a->by);
    w.u64(a->epoch);
    w.field(a->sig);
  }
  return w.take();
}

std::vector<std::uint8_t> encode_removals(const std::vector<store::Tombstone>& stones, std::size_t limit) {
  // Epoch 0 means unknown. Such tombstones are filtered out before fitting so that they use up no
  // room, and this copy must live until the loop below has written from it.
  std::vector<store::Tombstone> known;
  for (const auto& t : stones)
    if (t.epoch != 0) known.push_back(t);
  const auto sent = fitting(known, removal_size, limit);
  bytes::Writer w;
  w.u32(static_cast<std::uint32_t>(sent.size()));
  for (const auto* t : sent) {
    w.field(t->pubkey_hex);
    w.field(t->subnet);
    w.field(t->stamp);
    w.u64(t->epoch);
  }
  return w.take();
}

// Recasts each lifted removal as a tombstone under the readmission's node and subnet. Both the
// stamp and a nonzero epoch are needed to name the removal, so an entry lacking either is left
// out.
std::vector<std::uint8_t> encode_lifted(const std::vector<store::Readmission>& back, std::size_t limit) {
  std::vector<store::Tombstone> lifted;
  for (const auto& a : back)
    if (a.lifted_epoch != 0 && !a.lifted_stamp.empty())
      lifted.push_back(store::Tombstone{a.pubkey_hex, a.subnet, a.lifted_stamp, a.lifted_epoch});
  return encode_removals(lifted, limit);
}

std::optional<std::vector<store::Tombstone>> decode_removals(std::span<const std::uint8_t> in) {
  bytes::Reader r(in);
  auto count = r.u32();
  if (!count) return std::nullopt;
  std::vector<store::Tombstone> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    store::Tombstone t;
    if (!read_texts(r, {&t.pubkey_hex, &t.subnet, &t.stamp})) return std::nullopt;
    auto epoch = r.u64();
    if (!epoch) return std::nullopt;
    t.epoch = *epoch;
    out.push_back(std::move(t));
  }
  // Bytes left over after the counted rows refuse the whole frame, not just the excess.
  if (!r.at_end()) return std::nullopt;
  return out;
}

// The signature comes after the u64 epoch, which is why it is read apart from the four texts
// before it. It too must be valid UTF-8.
std::optional<std::vector<store::Readmission>> decode_readmissions(std::span<const std::uint8_t> in) {
  bytes::Reader r(in);
  auto count = r.u32();
  if (!count) return std::nullopt;
  std::vector<store::Readmission> out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    store::Readmission a;
    if (!read_texts(r, {&a.pubkey_hex, &a.subnet, &a.stamp, &a.by})) return std::nullopt;
    auto epoch = r.u64();
    if (!epoch) return std::nullopt;
    a.epoch = *epoch;
    auto sig = read_text(r);
    if (!sig) return std::nullopt;
    a.sig = std::move(*sig);
    out.push_back(std::move(a));
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

// The fixed 8 bytes are the two u32 counts, one before the members and one before the tombstones.
RowCosts roster_row_costs() {
  // What encode_roster writes for each: a u32 length before every field.
  return {
      .fixed = 8,
      .member =
          [](const store::RosterEntry& m) {
            // The address is serialised just as encode_roster does it, to get its exact length. A
            // row without one still pays for the empty field's length, which is among the six.
            const std::size_t addr = m.address ? proto::json::to_compact(*m.address).size() : 0;
            return 6 * 4 + 8 + m.pubkey_hex.size() + m.subnet.size() + m.label.size() + m.machine_id.size() + addr +
                   m.last_seen.size();
          },
      .stone = [](const store::Tombstone& t) { return 3 * 4 + t.pubkey_hex.size() + t.subnet.size() + t.stamp.size(); },
  };
}

RosterPayload fit_roster(RosterPayload payload, std::string_view own_hex, std::size_t limit) {
  return fit_roster(std::move(payload), own_hex, limit, roster_row_costs());
}

RosterPayload fit_reply(RosterPayload payload, const RosterPayload& shown, std::string_view own_hex,
                        std::size_t limit) {
  using Key = std::pair<std::string_view, std::string_view>;
  // The keys are views into `shown`, so they stay valid while rows are erased from `payload`.
  std::map<Key, std::uint64_t> leases;  // the highest lease shown for each pair
  for (const auto& m : shown.members) {
    auto [it, fresh] = leases.try_emplace(Key(m.subnet, m.pubkey_hex), m.lease_epoch);
    if (!fresh) it->second = std::max(it->second, m.lease_epoch);
  }
  std::set<Key> stoned;
  for (const auto& t : shown.tombstones) stoned.insert(Key(t.subnet, t.pubkey_hex));
  // Own rows stay whatever the peer showed. Another node's row goes when the peer's lease is equal
  // or higher: against a shown lease of 5, a row at 5 is dropped and one at 6 is kept.
  std::erase_if(payload.members, [&](const store::RosterEntry& m) {
    if (m.pubkey_hex == own_hex) return false;
    auto it = leases.find(Key(m.subnet, m.pubkey_hex));
    return it != leases.end() && it->second >= m.lease_epoch;
  });
  std::erase_if(payload.tombstones,
                [&](const store::Tombstone& t) { return stoned.contains(Key(t.subnet, t.pubkey_hex)); });
  return fit_roster(std::move(payload), own_hex, limit);
}

// When everything fits, the payload goes back without its readmissions and otherwise unchanged. If
// not, room is given out in turn. Take a limit of 100, 8 fixed bytes, an own row of 30, a
// tombstone of 20 and other rows of 50 and 30, the larger seen last: own row and tombstone bring
// it to 58, the 50 would make 108 and is passed over, and the 30 ends it at 88.
RosterPayload fit_roster(RosterPayload payload, std::string_view own_hex, std::size_t limit, const RowCosts& costs) {
  const auto& size_of = costs.member;
  const auto& stone_size = costs.stone;
  std::size_t total = costs.fixed;
  std::vector<std::size_t> sizes;
  sizes.reserve(payload.members.size());
  // `sizes` runs parallel to `members` by index, so the passes below need not serialise an address
  // again.
  for (const auto& m : payload.members) total += sizes.emplace_back(size_of(m));
  for (const auto& t : payload.tombstones) total += stone_size(t);
  // The frame carries no readmissions (see encode_roster).
  payload.readmissions.clear();
  if (total <= limit) return payload;

  std::size_t used = costs.fixed;
  std::vector<bool> keep(payload.members.size(), false);
  for (std::size_t i = 0; i < payload.members.size(); ++i)
    if (payload.members[i].pubkey_hex == own_hex && used + sizes[i] <= limit) {
      keep[i] = true;
      used += sizes[i];
    }
  std::vector<store::Tombstone> stones;
  for (auto& t : payload.tombstones) {
    const auto n = stone_size(t);
    // Tombstones stop at the first that does not fit, unlike the member rows, where a smaller one
    // further on may still get in.
    if (used + n > limit) break;
    used += n;
    stones.push_back(std::move(t));
  }
  // Most recently seen first: decimal seconds compare by length, then text.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < payload.members.size(); ++i)
    if (!keep[i]) order.push_back(i);
  // By this rule "1000" comes before "999", which plain text order would reverse. An empty
  // last_seen sorts last, and the stable sort leaves ties in payload order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = payload.members[a].last_seen;
    const auto& y = payload.members[b].last_seen;
    return x.size() != y.size() ? x.size() > y.size() : x > y;
  });
  for (auto i : order) {
    if (used + sizes[i] > limit) continue;
    keep[i] = true;
    used += sizes[i];
  }
  // Collected by index and not by `order`, so the rows kept stand in their original sequence.
  RosterPayload out;
  for (std::size_t i = 0; i < payload.members.size(); ++i)
    if (keep[i]) out.members.push_back(std::move(payload.members[i]));
  out.tombstones = std::move(stones);
  return out;
}

std::optional<RosterPayload> decode_roster(std::span<const std::uint8_t> in) {
  bytes::Reader r(in);
  RosterPayload out;
  auto members = r.u32();
  if (!members) return std::nullopt;
  // Rows are read one by one; the count reserves nothing.
  for (std::uint32_t i = 0; i < *members; ++i) {
    store::RosterEntry e;
    auto pubkey = read_text(r);
    if (!pubkey) return std::nullopt;
    auto subnet = read_text(r);
    if (!subnet) return std::nullopt;
    auto label = read_text(r);
    if (!label) return std::nullopt;
    auto machine = read_text(r);
    if (!machine) return std::nullopt;
    // Read as raw bytes because empty is a valid answer here, meaning no address; anything else
    // must parse as JSON or the payload is refused.
    auto addr = r.field();
    if (!addr) return std::nullopt;
    if (!addr->empty()) {
      auto value = proto::json::parse_value(bytes::as_text(*addr));
      if (!value) return std::nullopt;
      e.address = std::move(*value);
    }
    auto seen = read_text(r);
    if (!seen) return std::nullopt;
    auto lease = r.u64();
    if (!lease) return std::nullopt;
    e.pubkey_hex = std::move(*pubkey);
    e.subnet = std::move(*subnet);
    e.label = std::move(*label);
    e.machine_id = std::move(*machine);
    e.last_seen = std::move(*seen);
    e.lease_epoch = *lease;
    out.members.push_back(std::move(e));
  }
  // The tombstone count is required even when it is zero. These tombstones carry no epoch in this
  // frame, so that member keeps its default.
  if (!read_marks(r, out.tombstones)) return std::nullopt;
  if (r.at_end()) return out;
  // A peer of the build before signed readmissions sends its unsigned ones here: its
  // rows are still taken, and they are not.
  std::vector<store::Readmission> unsigned_back;
  // The extra section must read cleanly and end the input; otherwise the rows already read are
  // refused with it.
  if (!read_marks(r, unsigned_back) || !r.at_end()) return std::nullopt;
  return out;
}

SeedHandover build_handover(const std::vector<std::string>& previous_only, const SubnetIndex& index,
                            const std::function<bool(std::string_view subnet)>& admin_allowed) {
  SeedHandover out;
  for (const auto& name : previous_only) {
    auto it = index.find(name);
    // A name this node has no subnet for is skipped without a trace in the result.
    if (it == index.end()) continue;
    const SubnetSeed& s = *it->second;
    out.push_back({name, {s.seed.begin(), s.seed.end()}, s.epoch});
    // The callable is asked only when an admin seed exists. For a subnet `lab` the result then
    // holds `lab` followed by `admin:lab`, both at the same epoch.
    if (s.admin_seed && admin_allowed && admin_allowed(name)) {
      out.push_back({std::string(kAdminPrefix) + name, {s.admin_seed->begin(), s.admin_seed->end()}, s.epoch});
    }
  }
  return out;
}

std::vector<std::uint8_t> encode_handover(const SeedHandover& handover) {
  bytes::Writer w;
  w.u32(static_cast<std::uint32_t>(handover.size()));
  for (const auto& e : handover) {
    w.field(e.name);
    w.field(e.seed);
    w.u64(e.epoch);
  }
  return w.take();
}

// The name must be valid UTF-8, while the seed is taken as raw bytes of whatever length was sent.
// On a failure part way, the entries gathered so far are destroyed and their seeds wiped.
std::optional<SeedHandover> decode_handover(std::span<const std::uint8_t> in) {
  bytes::Reader r(in);
  auto count = r.u32();
  if (!count) return std::nullopt;
  SeedHandover out;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto name = read_text(r);
    if (!name) return std::nullopt;
    auto seed = r.field();
    if (!seed) return std::nullopt;
    auto epoch = r.u64();
    if (!epoch) return std::nullopt;
    out.push_back({std::move(*name), {seed->begin(), seed->end()}, *epoch});
  }
  if (!r.at_end()) return std::nullopt;
  return out;
}

}  // namespace qel::net::seedproofx
