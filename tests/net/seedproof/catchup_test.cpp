/*
 * Pins down the byte layout and the refusal rules of the frames that carry rosters, readmissions
 * and seeds, and the choice of what goes into them. Frames are encoded and decoded again, compared
 * with bytes assembled by hand, or damaged in one place to show that a decoder gives nothing at
 * all and never a partial result. The hand-made bytes come from small writers that do not use the
 * encoder, so a mistake shared by encoder and decoder would still show. Later tests cover which
 * seeds are handed over and which rows are kept when a roster is too big or a peer already holds
 * them.
 */
#include "net/seedproof/catchup.hpp"
#include "net/seedproof/exchange.hpp"

#include <gtest/gtest.h>

#include <set>

#include <string>
#include <vector>

namespace qel::net::seedproofx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Most significant byte first: 1 becomes 0, 0, 0, 1.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
// The prefix counts bytes, not characters, and no terminator follows the text.
void put_text(Bytes& b, std::string_view s) {
  put_u32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// Dereferences without a check, so it is only for literals known to parse.
proto::json::JsonValue json(std::string_view text) { return *proto::json::parse_value(text); }

// Only key, subnet, address and lease vary between tests; the other fields are fixed text.
store::RosterEntry member(std::string key, std::string subnet, std::optional<proto::json::JsonValue> addr,
                          std::uint64_t lease) {
  return {std::move(key), std::move(subnet), "box", "m-1", std::move(addr), "1700000000", lease};
}

// One member row written by hand, with `addr` as its address blob.
Bytes one_member(std::string_view addr) {
  Bytes b;
  // Layout: a member count, then per member four texts, the address, the last-seen stamp and a
  // 64-bit lease. The closing 0 is the tombstone count, which must be there even when there are
  // none.
  put_u32(b, 1);
  for (std::string_view f : {"aa", "ops", "box", "m-1"}) put_text(b, f);
  put_text(b, addr);
  put_text(b, "17");
  put_u64(b, 3);
  put_u32(b, 0);
  return b;
}

TEST(RosterPayload, RoundTrips) {
  // Covers the ends of the ranges: no rows, the largest lease, empty texts, and an address of JSON
  // null, which must not come back as an absent one.
  const RosterPayload cases[] = {
      {},
      {{member("aa", "ops", std::nullopt, 1)}, {}},
      {{member("aa", "ops", json(R"({"id":"aa","addrs":[{"Ip":"127.0.0.1:5"}]})"), 7),
        member("bb", "dev", json("null"), 0xffffffffffffffffULL), member("cc", "", json("\"x\""), 0)},
       {{"dd", "ops", "1700000001"}, {"", "", ""}}},
  };
  for (const auto& c : cases) {
    auto back = decode_roster(encode_roster(c));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
  }
  // Eight zero bytes are the two 32-bit counts, members and tombstones.
  EXPECT_EQ(encode_roster({}), Bytes(8, 0));
}

// The roster frame ends after its tombstones, readmissions or not: they have a frame of
// their own. The frame of the build that sent its unsigned readmissions after the
// tombstones still gives its rows, and none of those readmissions.
TEST(RosterPayload, CarriesNoReadmissionsAndReadsTheFrameOfTheBuildBefore) {
  const RosterPayload rows{{member("aa", "ops", std::nullopt, 1)}, {{"dd", "ops", "5"}}};
  RosterPayload with = rows;
  with.readmissions = {{"bb", "ops", "1700000002", std::string(64, 'c'), 3, "ab"}};
  // Equal bytes show that the encoder ignores the readmissions entirely.
  EXPECT_EQ(encode_roster(with), encode_roster(rows));

  Bytes before = encode_roster(rows);
  // Adds the older tail by hand: a count of 1 and one entry of three texts.
  put_u32(before, 1);
  for (std::string_view f : {"bb", "ops", "1700000002"}) put_text(before, f);
  auto read = decode_roster(before);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, rows);
  // The tail is skipped but still checked: with its last byte gone, the whole frame is refused,
  // good rows included.
  before.pop_back();
  EXPECT_FALSE(decode_roster(before).has_value());
}

TEST(ReadmissionFrame, RoundTripsFitsItsLimitAndRefusesMalformedFramesWhole) {
  // The second entry takes the largest 64-bit value and an empty last text, so neither may be
  // treated as missing.
  const std::vector<store::Readmission> back = {
      {"bb", "ops", "1700000002", std::string(64, 'c'), 3, std::string(128, 'd')},
      {"ee", "dev", "9", "ff", 0xffffffffffffffffULL, ""},
  };
  auto bytes = encode_readmissions(back, kFrameLimit);
  EXPECT_EQ(decode_readmissions(bytes), back);
  EXPECT_EQ(decode_readmissions(encode_readmissions({}, kFrameLimit)), std::vector<store::Readmission>{});
  // As many as fit, in order.
  const auto first = encode_readmissions({back[0]}, kFrameLimit);
  // With a limit of exactly one entry's frame, the second is dropped and the count says 1, giving
  // the same bytes as encoding the first alone.
  EXPECT_EQ(encode_readmissions(back, first.size()), first);
  // Four bytes hold just the count, so the result is a valid empty frame.
  EXPECT_EQ(decode_readmissions(encode_readmissions(back, 4)), std::vector<store::Readmission>{});

  Bytes cut = bytes;
  cut.pop_back();
  Bytes trailing = bytes;
  trailing.push_back(0);
  // Three bytes are too few even for the count.
  for (const auto& bad : {cut, trailing, Bytes(3, 0)}) EXPECT_FALSE(decode_readmissions(bad).has_value());
}

TEST(RosterPayload, WritesTheAddressAsCompactJsonAndNoneAsEmpty) {
  // The spaces in the address given below must not reach the wire, or equal addresses would differ
  // in their bytes.
  Bytes want = one_member(R"({"a":[1,2]})");
  RosterPayload p{{{"aa", "ops", "box", "m-1", json(R"({ "a" : [1, 2] })"), "17", 3}}, {}};
  EXPECT_EQ(encode_roster(p), want);
  // An absent address is written as a text of length 0, the form that the decoder reads back as
  // absent.
  p.members[0].address.reset();
  EXPECT_EQ(encode_roster(p), one_member(""));
}

TEST(RosterPayload, AddressBlobHoldsOneJsonValue) {
  struct Case {
    const char* addr;
    bool ok;
  };
  // Whitespace may follow the value, but a second value or stray letters may not. An empty blob is
  // accepted because it means no address.
  const Case cases[] = {
      {"null\n", true},   {"null", true},      {"{\"id\":\"x\"} \t\r\n", true}, {"", true},
      {"nullx", false},   {"null null", false}, {"{", false},                  {"nul", false},
      {"'x'", false},     {"\"\xff\"", false},
  };
  for (const auto& c : cases) {
    auto got = decode_roster(one_member(c.addr));
    EXPECT_EQ(got.has_value(), c.ok) << c.addr;
  }
  auto null_addr = decode_roster(one_member("null\n"));
  ASSERT_TRUE(null_addr.has_value());
  ASSERT_TRUE(null_addr->members[0].address.has_value());
  // A default JsonValue is JSON null, so the address is present and holds null.
  EXPECT_EQ(*null_addr->members[0].address, proto::json::JsonValue());
  EXPECT_FALSE(decode_roster(one_member(""))->members[0].address.has_value());
}

TEST(RosterPayload, RefusesMalformedPayloadsWhole) {
  Bytes good = encode_roster({{member("aa", "ops", json("{}"), 1)}, {{"bb", "ops", "9"}}});
  // Copies the frame without its last n bytes, leaving the original for the other cases.
  auto cut = [&good](std::size_t n) { return Bytes(good.begin(), good.end() - static_cast<std::ptrdiff_t>(n)); };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes bad_text;
  put_u32(bad_text, 1);
  // 0xC3 opens a two-byte UTF-8 sequence, and the text ends before the second byte.
  put_text(bad_text, "a\xc3");
  Bytes bad_stamp;
  // No members and one tombstone, so the bad stamp is met in the tombstone part and not in a
  // member row.
  put_u32(bad_stamp, 0);
  put_u32(bad_stamp, 1);
  put_text(bad_stamp, "bb");
  put_text(bad_stamp, "ops");
  put_text(bad_stamp, "\xed\xa0\x80");  // a surrogate
  Bytes many;
  // The count claims 2,147,483,647 members with no bytes behind it.
  put_u32(many, 0x7fffffff);
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"three bytes", Bytes(3, 0)},
      {"no tombstone count", Bytes(4, 0)},
      {"trailing byte", trailing},
      {"cut in the last stamp", cut(1)},
      {"cut in the tombstone count", [] {
         // With no tombstones the frame's last four bytes are their count, so dropping one byte
         // leaves that count short.
         Bytes b = encode_roster({{member("aa", "ops", std::nullopt, 1)}, {}});
         b.pop_back();
         return b;
       }()},
      {"lease epoch short", [] {
         Bytes b;
         put_u32(b, 1);
         for (std::string_view f : {"aa", "ops", "box", "m-1", "", "17"}) put_text(b, f);
         // Only four of the lease's eight bytes are written.
         put_u32(b, 0);
         return b;
       }()},
      {"text not UTF-8", bad_text},
      {"stamp not UTF-8", bad_stamp},
      {"more members than bytes", many},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(decode_roster(bytes).has_value()) << name;
  }
}

TEST(SeedHandover, RoundTripsSeedsOfAnyLength) {
  SeedHandover h;
  // Lengths of 20, 16 and 0 all survive, so the seed's length comes from the frame and is not
  // fixed by the format.
  h.push_back({"ops", Bytes(20, 1), 6});
  h.push_back({"admin:ops", Bytes(20, 2), 6});
  h.push_back({"short", Bytes(16, 3), 1});
  h.push_back({"none", Bytes(), 0});
  auto back = decode_handover(encode_handover(h));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, h);
  // An empty list is still a frame: its 32-bit count of 0. No bytes at all is refused in the next
  // test.
  EXPECT_EQ(encode_handover({}), Bytes(4, 0));
  EXPECT_EQ(decode_handover(Bytes(4, 0)), SeedHandover{});
}

TEST(SeedHandover, RefusesMalformedListsWhole) {
  SeedHandover h;
  h.push_back({"ops", Bytes(20, 1), 6});
  Bytes good = encode_handover(h);
  Bytes trailing = good;
  trailing.push_back(9);
  Bytes bad_name;
  put_u32(bad_name, 1);
  // 0x80 is a UTF-8 continuation byte with nothing before it, so the name is invalid while the
  // rest of the entry is well formed.
  put_text(bad_name, "\x80");
  put_text(bad_name, "");
  put_u64(bad_name, 1);
  // The epoch is the last eight bytes of an entry. Cutting one byte shortens the epoch; cutting
  // nine removes it and the seed's last byte.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"three bytes", Bytes(3, 0)},
      {"trailing byte", trailing},
      {"epoch short", Bytes(good.begin(), good.end() - 1)},
      {"seed short", Bytes(good.begin(), good.end() - 9)},
      {"name not UTF-8", bad_name},
      {"count without entries", Bytes{0, 0, 0, 2}},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(decode_handover(bytes).has_value()) << name;
  }
}

SubnetSeed catchup_subnet(std::string name, std::uint8_t seed, std::uint64_t epoch, bool admin) {
  SubnetSeed s;
  s.name = std::move(name);
  s.seed.fill(seed);
  s.epoch = epoch;
  // A previous seed is set only above epoch 0, so epoch - 1 cannot wrap around.
  if (epoch > 0) s.prev_seed = SubnetSeed::Previous{{}, epoch - 1};
  if (admin) s.admin_seed = SeedBytes{};
  // The admin seed's bytes are the subnet's plus 100, so the tests can tell them apart: 7 gives
  // 107.
  if (admin) s.admin_seed->fill(static_cast<std::uint8_t>(seed + 100));
  return s;
}

TEST(SeedHandover, HandsAdminSeedsOnlyToKnownAdmins) {
  std::vector<SubnetSeed> subnets;
  subnets.push_back(catchup_subnet("ops", 6, 6, true));
  subnets.push_back(catchup_subnet("dev", 2, 9, false));
  subnets.push_back(catchup_subnet("ops", 7, 7, true));  // the later entry of a name wins
  // "ops" is in the list twice, at epochs 6 and 7, and the index must lead to the one at 7.
  SubnetIndex index = index_subnets(subnets);

  // Reduces each entry to "name@epoch", which shows order, admin entries and chosen version in one
  // comparison.
  auto names = [](const SeedHandover& h) {
    std::vector<std::string> out;
    for (const auto& e : h) out.push_back(e.name + "@" + std::to_string(e.epoch));
    return out;
  };
  // "gone" has no subnet in the index and drops out silently. The others come out in the order
  // asked for, not the order of the subnet list.
  const std::vector<std::string> previous_only{"ops", "gone", "dev"};
  using V = std::vector<std::string>;
  // Even when each subnet is approved, "dev" gets no admin entry, because it has no admin seed.
  EXPECT_EQ(names(build_handover(previous_only, index, [](std::string_view) { return true; })),
            (V{"ops@7", "admin:ops@7", "dev@9"}));
  EXPECT_EQ(names(build_handover(previous_only, index, [](std::string_view) { return false; })),
            (V{"ops@7", "dev@9"}));
  // An empty callback counts as approving nobody, so admin seeds are withheld by default.
  EXPECT_EQ(names(build_handover(previous_only, index, {})), (V{"ops@7", "dev@9"}));

  // The callback is asked with the plain subnet name, not with the "admin:" form.
  auto h = build_handover({"ops"}, index, [](std::string_view s) { return s == "ops"; });
  ASSERT_EQ(h.size(), 2u);
  // Bytes of 7, not 6, confirm that the seed as well as the epoch comes from the later entry.
  EXPECT_EQ(h[0].seed, Bytes(20, 7));
  EXPECT_EQ(h[1].seed, Bytes(20, 107));
  EXPECT_TRUE(build_handover({}, index, {}).empty());
}

// A roster too big for one frame: the offer keeps its own rows, the tombstones and the
// most recently seen rows, and still reads back.
TEST(RosterPayload, AnOfferTooBigForTheFrameKeepsItsOwnRowsTombstonesAndTheNewest) {
  const std::string own(64, 'f');
  auto row = [](std::string key, std::string seen) {
    auto m = member(std::move(key), "ops", json(R"({"id":"x","addrs":[{"Ip":"10.0.0.1:4433"}]})"), 1);
    m.last_seen = std::move(seen);
    return m;
  };
  RosterPayload big;
  // Keys are 64 characters and the stamps run from 1000 to 1599, so the rows are equal in size and
  // only their age decides which stay.
  for (int i = 0; i < 600; ++i) big.members.push_back(row(std::string(60, 'a') + std::to_string(1000 + i), std::to_string(1000 + i)));
  big.members.push_back(row(own, "5"));  // its own row, seen long ago, last in the list
  big.tombstones.push_back({std::string(64, 'd'), "ops", "7"});
  // Makes sure the roster really is over the limit; otherwise the checks below would prove nothing
  // about trimming.
  ASSERT_GT(encode_roster(big).size(), kFrameLimit);

  // The own row has the oldest stamp, 5, so by age alone it would be the first to go.
  const auto fit = fit_roster(big, own, kFrameLimit);
  const auto bytes = encode_roster(fit);
  EXPECT_LE(bytes.size(), kFrameLimit);
  ASSERT_TRUE(decode_roster(bytes).has_value());
  EXPECT_EQ(fit.tombstones, big.tombstones);
  ASSERT_FALSE(fit.members.empty());
  EXPECT_EQ(fit.members.back().pubkey_hex, own);  // kept, in the payload's order
  // The newest rows went in, the oldest did not: what was left out is older than all kept.
  std::set<std::string> kept;
  for (const auto& m : fit.members) kept.insert(m.pubkey_hex);
  // Index 599 is the newest of the generated rows, stamped 1599, and index 0 the oldest, stamped
  // 1000.
  EXPECT_TRUE(kept.count(big.members[599].pubkey_hex));
  EXPECT_FALSE(kept.count(big.members[0].pubkey_hex));
  // The frame is nearly full: another row would not have fitted.
  EXPECT_GT(bytes.size() + encode_roster(RosterPayload{{big.members[0]}, {}}).size() - 8, kFrameLimit);

  // A payload that fits is offered whole and unchanged.
  RosterPayload small{{row(own, "5"), row("aa", "1")}, big.tombstones};
  // Comparing whole payloads shows that fitting does not reorder rows when there is nothing to
  // drop.
  EXPECT_EQ(fit_roster(small, own, kFrameLimit), small);
}

// The answer to a peer's offer leaves out what the peer showed it holds: a row shown at
// the same or a higher lease, a tombstone shown; never this node's own rows.
TEST(RosterPayload, AnAnswerLeavesOutWhatThePeerShowed) {
  const std::string own(64, 'f');
  struct Case {
    const char* name;
    RosterPayload shown;
    std::vector<std::string> kept;  // of own, aa, bb; then the tombstones
  };
  const store::Tombstone gone{"dd", "ops", "7"};
  // Builds what a peer showed as a single member row without tombstones.
  auto shown = [](std::string key, std::string subnet, std::uint64_t lease) {
    return RosterPayload{{member(std::move(key), std::move(subnet), std::nullopt, lease)}, {}};
  };
  // A match needs both key and subnet. The held "aa" has lease 2, so a peer showing 2 or 9 already
  // has it, while one showing 1 is sent the row again. The own row goes out even against a shown
  // lease of 9.
  const Case cases[] = {
      {"nothing shown", {}, {own, "aa", "bb", "dd"}},
      {"same lease", shown("aa", "ops", 2), {own, "bb", "dd"}},
      {"higher lease", shown("aa", "ops", 9), {own, "bb", "dd"}},
      {"lower lease: ours is newer", shown("aa", "ops", 1), {own, "aa", "bb", "dd"}},
      {"the same key in another subnet", shown("aa", "dev", 2), {own, "aa", "bb", "dd"}},
      {"its own row", shown(own, "ops", 9), {own, "aa", "bb", "dd"}},
      {"a tombstone", {{}, {gone}}, {own, "aa", "bb"}},
      {"a tombstone of another subnet", {{}, {{"dd", "dev", "7"}}}, {own, "aa", "bb", "dd"}},
  };
  // Held rows are few and small, far below the frame limit, so whatever is missing from an answer
  // was left out because of what the peer showed.
  const RosterPayload held{{member(own, "ops", std::nullopt, 1), member("aa", "ops", std::nullopt, 2),
                            member("bb", "ops", std::nullopt, 2)},
                           {gone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fit_reply(held, c.shown, own, kFrameLimit);
    // Members and then tombstones go into one list, so each case can state its expected answer in
    // a single line.
    std::vector<std::string> kept;
    for (const auto& m : got.members) kept.push_back(m.pubkey_hex);
    for (const auto& t : got.tombstones) kept.push_back(t.pubkey_hex);
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace qel::net::seedproofx
