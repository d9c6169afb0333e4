/*
 * Pins the byte layout of the pairing frames from both sides: encoded frames must decode to equal
 * values, and bodies built by hand must give a fixed frame or a fixed error text. The helpers
 * be32, field and cat write those bodies without the encoder, so a mistake made alike in encoder
 * and decoder still shows. The later cases follow decoded data further, into abort errors, the
 * merge of a received roster and the check of a remote key. A changed size, order or text here
 * means peers would no longer agree.
 */
#include "net/pairing/wire.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "proto/json.hpp"

namespace qel::net::pairing_wire {
namespace {

// Most significant byte first; each cast keeps the low eight bits of its shift. 65537 becomes 0,
// 1, 0, 1.
Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

// In the braced lists passed here, {7} is one byte of value 7, while Bytes(7, 0) is seven zero
// bytes.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length prefix counts bytes, not characters: "ab" gives 0, 0, 0, 2, 'a', 'b', and an empty
// string gives four zero bytes.
Bytes field(std::string_view s) { return cat({be32(static_cast<std::uint32_t>(s.size())), Bytes(s.begin(), s.end())}); }

Tag tag_of(std::uint8_t v) {
  Tag t{};
  t.fill(v);
  return t;
}

SeedBytes seed_of(std::uint8_t v) {
  SeedBytes s{};
  s.fill(v);
  return s;
}

// Leaves subnet blank, because a roster row on the wire has no field for it. The JSON is
// dereferenced unchecked, so addr_json must parse; nullopt means no address, which differs from
// the JSON text null.
store::RosterEntry entry(std::string key, std::optional<std::string> addr_json) {
  store::RosterEntry e;
  e.pubkey_hex = std::move(key);
  e.label = "box \u00e9";
  e.machine_id = "m-1";
  if (addr_json) e.address = *proto::json::parse_value(*addr_json);
  e.last_seen = "1700000000";
  e.lease_epoch = 7;
  return e;
}

// A body that decodes after all returns "decoded" and its kind, so the caller's comparison fails
// and names the frame. The kind is checked here so that the table needs to hold only texts.
std::string decode_error(const Bytes& body) {
  auto r = decode_pairing_frame(body);
  if (r) return "decoded " + std::string(kind_name(*r));
  EXPECT_EQ(r.error().kind, PairingError::Kind::Protocol);
  return r.error().text;
}

TEST(PairWireTest, EveryFrameRoundTrips) {
  // Uses each optional part at once: a row with an address and one without, a removal with an
  // epoch and one without, an admin seed and a mode. The blank subnets matter, since a filled one
  // would be lost on the wire and the frames would not compare equal.
  Seed full{seed_of(3), 9, {entry("aa", R"({"id":"x","addrs":[{"Ip":"127.0.0.1:5"}]})"), entry("bb", std::nullopt)},
            {store::Tombstone{"cc", "", "1700000001", 3}, store::Tombstone{"dd", "", "1700000002"}}, seed_of(4),
            store::Mode::Closed};
  std::vector<PairFrame> frames = {
      Hello{"lab", 58000000, std::nullopt},
      Hello{"\u65e5\u672c", 1, Intro{"laptop", "machine-9"}},
      Announce{42},
      Spake1{Bytes(33, 0x41)},
      Spake2{{Bytes(33, 0x42), tag_of(1)}, std::nullopt},
      Spake2{{Bytes(33, 0x42), tag_of(1)}, SpakeAnswer{Bytes(33, 0x43), tag_of(2)}},
      Confirm{tag_of(5)},
      Done{true},
      Done{false},
      Seed{seed_of(1), 0, {}, {}, std::nullopt, std::nullopt},
      full,
      Seed{seed_of(1), 2, {}, {}, std::nullopt, store::Mode::Open},
      Abort{2, 30},
  };
  for (auto& f : frames) {
    auto body = encode(f);
    auto back = decode_pairing_frame(body);
    ASSERT_TRUE(back) << kind_name(f) << ": " << back.error().text;
    EXPECT_EQ(*back, f) << kind_name(f);
  }
}

TEST(PairWireTest, FixedFramesHaveTheirSizesAndBytes) {
  // One tag byte and an eight-byte step.
  EXPECT_EQ(encode_announce(1).size(), 9u);
  // Tag 0, reason 2, then the value 8 as eight big-endian bytes.
  EXPECT_EQ(encode_abort(2, 8), (Bytes{0, 2, 0, 0, 0, 0, 0, 0, 0, 8}));
  EXPECT_EQ(encode_confirm(tag_of(1)).size(), 33u);
  EXPECT_EQ(encode_done(true), (Bytes{6, 1}));
  // Without an intro the body simply ends after the step. There is no flag for it: the decoder
  // takes bytes after the step as an intro, which is why a label alone counts as truncated.
  EXPECT_EQ(encode_hello("ab", 1, std::nullopt), cat({{1}, field("ab"), {0, 0, 0, 0, 0, 0, 0, 1}}));
  // A Seed always carries the admin count, the mode byte and the count of the removals'
  // epochs.
  auto s = encode_seed(seed_of(1), 5, {}, {}, std::nullopt, std::nullopt);
  // 29 is the tag, the 20-byte seed and an 8-byte number. Then come the roster count, tombstone
  // count, admin seed length, mode and epoch count, 46 bytes in all, which puts the mode at index
  // 41, five from the end.
  EXPECT_EQ(s.size(), 29u + 4 + 4 + 4 + 1 + 4);
  EXPECT_EQ(s[s.size() - 5], 0);
}

TEST(PairWireTest, DecoderRefusesBadBodiesWithItsTexts) {
  // The shortest Seed body the decoder takes; one byte less is truncated. The Seed rows below
  // append to it.
  Bytes seed29 = cat({{7}, Bytes(20, 1), Bytes(8, 0)});
  struct Case {
    std::string name;
    Bytes body;
    std::string text;
  };
  // Each body is well formed up to the part its row names, so the text shows which check stopped
  // it. The field of 65537 really has its bytes, so it fails on range and not on truncation. The
  // count of four billion comes with one whole row: the decoder must run out at the second, and
  // must not set aside memory for the claimed count first.
  std::vector<Case> cases = {
      {"empty", {}, "frame truncated"},
      {"tag 8", {8}, "unknown frame tag 8"},
      {"tag 9", {9}, "unknown frame tag 9"},
      {"tag 255", {255, 0, 0}, "unknown frame tag 255"},
      {"short abort", {0, 1, 0, 0, 0, 0, 0, 0, 0}, "frame truncated"},
      {"short announce", {2, 0, 0, 0, 0, 0, 0, 0}, "frame truncated"},
      {"short confirm", cat({{5}, Bytes(31, 0)}), "frame truncated"},
      {"done without its byte", {6}, "frame truncated"},
      {"hello without a field", {1, 0, 0}, "frame truncated"},
      {"hello count beyond the body", cat({{1}, be32(10), {'a', 'b'}}), "frame truncated"},
      {"hello without a step", cat({{1}, field("lab"), {0, 0}}), "frame truncated"},
      {"hello name not utf-8", cat({{1}, field("\xff"), Bytes(8, 0)}), "subnet name not utf-8"},
      {"intro label not utf-8", cat({{1}, field("a"), Bytes(8, 0), field("\xc3"), field("m")}), "intro label not utf-8"},
      {"intro machine id not utf-8", cat({{1}, field("a"), Bytes(8, 0), field("l"), field("\x80")}),
       "intro machine id not utf-8"},
      {"intro label alone", cat({{1}, field("a"), Bytes(8, 0), field("l")}), "frame truncated"},
      {"field of 65537", cat({{3}, be32(65537), Bytes(65537, 0)}), "field length out of range"},
      {"spake2 without its tag", cat({{4}, field("m"), Bytes(31, 0)}), "frame truncated"},
      {"spake2 second without tag", cat({{4}, field("m"), Bytes(32, 0), field("n")}), "frame truncated"},
      {"seed of 28 bytes", Bytes(seed29.begin(), seed29.end() - 1), "frame truncated"},
      {"seed count of four billion", cat({seed29, be32(4000000000u), field("k"), field("l"), field("m"), field(""),
                                          field("1"), Bytes(8, 0)}),
       "frame truncated"},
      {"roster pubkey", cat({seed29, be32(1), field("\xff")}), "roster pubkey not utf-8"},
      {"roster label", cat({seed29, be32(1), field("k"), field("\xff")}), "roster label not utf-8"},
      {"roster machine_id", cat({seed29, be32(1), field("k"), field("l"), field("\xff")}), "roster machine_id not utf-8"},
      {"roster address", cat({seed29, be32(1), field("k"), field("l"), field("m"), field("{nope"), field("1"), Bytes(8, 0)}),
       "roster address not json"},
      {"roster last_seen", cat({seed29, be32(1), field("k"), field("l"), field("m"), field(""), field("\xff")}),
       "roster last_seen not utf-8"},
      {"roster without lease", cat({seed29, be32(1), field("k"), field("l"), field("m"), field(""), field("1")}),
       "frame truncated"},
      {"no tombstone count", cat({seed29, be32(0)}), "frame truncated"},
      {"tombstone pubkey", cat({seed29, be32(0), be32(1), field("\xff")}), "tombstone pubkey not utf-8"},
      {"tombstone stamp", cat({seed29, be32(0), be32(1), field("k"), field("\xfe")}), "tombstone stamp not utf-8"},
      {"admin seed of 16", cat({seed29, be32(0), be32(0), be32(16), Bytes(16, 0), {0}}), "admin seed is 16 bytes, want 20"},
      {"admin seed cut", cat({seed29, be32(0), be32(0), be32(20), Bytes(19, 0)}), "frame truncated"},
      {"no mode byte", cat({seed29, be32(0), be32(0), be32(0)}), "frame truncated"},
      {"mode byte 3", cat({seed29, be32(0), be32(0), be32(0), {3}}), "unknown subnet mode byte 3"},
      {"epochs for another count of tombstones", cat({seed29, be32(0), be32(0), be32(0), {0}, be32(1), Bytes(8, 0)}),
       "tombstone epochs for 1 of 0 tombstones"},
      {"an epoch cut", cat({seed29, be32(0), be32(1), field("k"), field("5"), be32(0), {0}, be32(1), Bytes(7, 0)}),
       "frame truncated"},
  };
  for (auto& c : cases) EXPECT_EQ(decode_error(c.body), c.text) << c.name;
}

TEST(PairWireTest, DecoderEdgesThatAreAccepted) {
  // Any non-zero Done byte is acceptance; bytes past what a kind reads are ignored.
  EXPECT_EQ(*decode_pairing_frame(Bytes{6, 7}), PairFrame(Done{true}));
  // Reason 9 has no meaning, yet the frame decodes. Unknown reasons are turned into errors later,
  // by abort_to_error.
  EXPECT_EQ(*decode_pairing_frame(Bytes{0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0xaa, 0xbb}), PairFrame(Abort{9, 1}));
  // A field of exactly 65536 bytes is within the rule.
  auto big = decode_pairing_frame(cat({{3}, be32(65536), Bytes(65536, 7)}));
  // Stops the case here on failure, since the next line dereferences the result.
  ASSERT_TRUE(big);
  EXPECT_EQ(std::get<Spake1>(*big).message.size(), 65536u);
  // A bare 29-byte Seed: no roster, no tombstones, no admin seed, mode not declared.
  auto bare = decode_pairing_frame(cat({{7}, Bytes(20, 1), Bytes(8, 0)}));
  ASSERT_TRUE(bare);
  auto& s = std::get<Seed>(*bare);
  EXPECT_TRUE(s.roster.empty() && s.tombstones.empty());
  EXPECT_FALSE(s.admin_seed || s.mode);
  // An address field holding null is a present null; an empty one is no address.
  auto with_null = encode_seed(seed_of(1), 0, {entry("aa", "null"), entry("bb", std::nullopt)}, {}, std::nullopt,
                               std::nullopt);
  auto got = decode_pairing_frame(with_null);
  ASSERT_TRUE(got);
  auto& rows = std::get<Seed>(*got).roster;
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(rows[0].address.has_value());
  EXPECT_EQ(proto::json::to_compact(*rows[0].address), "null");
  EXPECT_FALSE(rows[1].address.has_value());
  // The decoder leaves the subnet blank; merge_received_roster fills it in.
  EXPECT_EQ(rows[0].subnet, "");
}

// The costs a too-big roster is fitted by are what the Seed frame really spends.
TEST(PairWireTest, SeedRowCostsAreTheEncodedSizes) {
  const auto costs = seed_row_costs();
  const std::vector<store::RosterEntry> rows = {entry("aa", R"({"id":"x","addrs":[{"Ip":"127.0.0.1:5"}]})"),
                                                entry("bb", std::nullopt)};
  const std::vector<store::Tombstone> stones = {{"cc", "lab", "1700000001"}};
  // The fixed cost includes the 20 bytes of an admin seed, so it is 46 + 20 = 66, and the frame
  // below must carry one to match. The row "bb" costs 49: fields of 6, 10, 7, 4 and 14 bytes,
  // prefixes included, and 8 for the lease. Its label takes 6 bytes of text because the accented
  // letter is two bytes in UTF-8.
  std::size_t expected = costs.fixed;
  for (const auto& r : rows) expected += costs.member(r);
  for (const auto& t : stones) expected += costs.stone(t);
  EXPECT_EQ(encode_seed(seed_of(1), 3, rows, stones, seed_of(2), store::Mode::Open).size(), expected);
}

TEST(PairWireTest, AbortsAndUnexpectedFramesBecomeErrors) {
  struct Case {
    std::uint8_t reason;
    std::uint64_t value;
    std::string text;
  };
  std::vector<Case> cases = {
      {1, 0, "pairing refused: a pairing ceremony is already active for this subnet"},
      {2, 30, "pairing refused: pairing rate-limited \u2014 retry in 30s"},
      {3, 0, "pairing rejected: TOTP step outside the \u00b11 window"},
      {4, 0, "pairing rejected: unknown subnet lab"},
      {5, 0, "key confirmation failed \u2014 pairing aborted"},
      {6, 0, "key confirmation failed \u2014 pairing aborted"},
      {0, 0, "pairing wire protocol error: unknown abort reason 0"},
      {8, 0, "pairing wire protocol error: unknown abort reason 8"},
      {9, 0, "pairing wire protocol error: unknown abort reason 9"},
      {255, 1, "pairing wire protocol error: unknown abort reason 255"},
  };
  // The reason is cast to int because a std::uint8_t would print as a character.
  for (auto& c : cases) EXPECT_EQ(abort_to_error(c.reason, c.value, "lab").display(), c.text) << int(c.reason);
  // For reason 7 the value goes into the revoked error, and for reason 2 it is the seconds to
  // wait. The whole error is compared here, not just its text.
  EXPECT_EQ(abort_to_error(7, 4, "lab"), PairingError::revoked("lab", 4));
  EXPECT_EQ(abort_to_error(2, 30, "lab").retry_secs, 30u);
  EXPECT_EQ(abort_to_error(1, 0, "lab").retry_secs, std::nullopt);
  // display() puts the protocol error prefix before the message, while text holds the bare
  // message.
  EXPECT_EQ(unexpected_frame("Done", Seed{}).display(), "pairing wire protocol error: expected Done, got Seed");
  EXPECT_EQ(unexpected_frame("Announce", Abort{}).text, "expected Announce, got Abort");
}

TEST(PairWireTest, ReceivedRosterMergesUnderTheAskedSubnet) {
  store::RosterStore roster;
  auto old = entry("aa", std::nullopt);
  old.subnet = "lab";
  old.lease_epoch = 9;
  old.label = "kept";
  roster.members.push_back(old);
  auto stale = entry("aa", std::nullopt);  // lease 7 < 9: does not replace
  auto fresh = entry("bb", std::nullopt);
  // The final 4 is the epoch of the Seed that brought these rows. The rows arrive with no subnet
  // and are filed under the one the caller asked for.
  pairing::merge_received_roster(roster, "lab", {stale, fresh},
                                 {store::Tombstone{"cc", "", "5", 2}, store::Tombstone{"dd", "", "6"},
                                  store::Tombstone{"ee", "", "7", 9}},
                                 4);
  ASSERT_EQ(roster.members.size(), 2u);
  // The stored row has lease 9 and the incoming one lease 7, so the label stays "kept" and does
  // not become that of entry().
  EXPECT_EQ(roster.find_member("lab", "aa")->label, "kept");
  EXPECT_EQ(roster.find_member("lab", "bb")->subnet, "lab");
  // Each removal judged by the epoch it was made under; one that names none by the
  // Seed's, as it came; none past the seed after the Seed's.
  EXPECT_EQ(roster.tombstones, (std::vector<store::Tombstone>{{"cc", "lab", "5", 2}, {"dd", "lab", "6", 0, 4},
                                                              {"ee", "lab", "7", 5}}));
}

// A responder of an earlier build ends the Seed at its mode: its removals come with no
// epoch, and what follows the epochs is ignored, as after any frame.
TEST(PairWireTest, TheRemovalsEpochsAreReadWhereTheResponderWritesThem) {
  Bytes seed29 = cat({{7}, Bytes(20, 1), Bytes(8, 0)});
  // Two removals, each a key and a stamp. Their epochs are not part of these rows but form a list
  // of their own after the mode byte, so the rows read the same whether or not the list follows.
  const Bytes stones = cat({be32(0), be32(2), field("k"), field("5"), field("m"), field("6")});
  auto earlier = decode_pairing_frame(cat({seed29, stones, be32(0), {1}}));
  ASSERT_TRUE(earlier);
  for (const auto& t : std::get<Seed>(*earlier).tombstones) EXPECT_EQ(t.epoch, 0u) << t.pubkey_hex;
  // The epochs are matched to the removals by position: 3 goes to "k" and 0 to "m". The count must
  // equal the number of removals, and the last byte is ignored.
  auto now = decode_pairing_frame(cat({seed29, stones, be32(0), {1}, be32(2), {0, 0, 0, 0, 0, 0, 0, 3},
                                       Bytes(8, 0), {0xaa}}));
  ASSERT_TRUE(now) << now.error().text;
  const auto& got = std::get<Seed>(*now).tombstones;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].epoch, 3u);
  EXPECT_EQ(got[1].epoch, 0u);
}

TEST(PairWireTest, RemoteIdMustBeAKey) {
  std::array<std::uint8_t, 32> good{};
  good.fill(1);
  auto key = proto::identity::keypair_from_seed(good).public_key();
  EXPECT_TRUE(pairing::peer_public_key(key.span()));
  std::array<std::uint8_t, 32> bad{};
  // The key bytes are the y coordinate in little-endian order, so a first byte of 2 with zeros
  // after it encodes y = 2.
  bad[0] = 2;  // y = 2 is no curve point
  auto r = pairing::peer_public_key(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "invalid remote id: invalid ed25519 public key");
}

}  // namespace
}  // namespace qel::net::pairing_wire
