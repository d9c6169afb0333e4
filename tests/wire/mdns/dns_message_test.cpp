/*
 * Checks the DNS message reader and writer, and the node adverts and queries carried in those
 * messages. Most tests build a Message, pass it through encode and decode, and hand the result to
 * sightings, asked or answer, so the byte form is tested along with the meaning. Input the writer
 * would not produce is put together byte by byte with header, label and append, where offsets
 * count from the start of the 12-byte header. The last tests settle when a query is owed an answer
 * and which responses are ignored.
 */
#include "wire/mdns/dns_message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/mdns/node_records.hpp"

namespace {

using namespace qel::wire::mdns;
using Bytes = std::vector<std::uint8_t>;

// Builds the fixed 12 bytes: a zero id, the flags in big-endian order, then four counts. Only the
// low byte of a count is written, so a count above 255 would come out wrong.
Bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0, static_cast<std::uint8_t>(qd),
          0, static_cast<std::uint8_t>(an), 0, static_cast<std::uint8_t>(ns), 0, static_cast<std::uint8_t>(ar)};
}

// Takes ints so that numbers, characters and computed offsets can stand in one list. A value above
// 255 loses its high bits, so a pointer written as 0xC0 and an offset reaches only the first 256
// bytes.
void append(Bytes& b, std::initializer_list<int> more) {
  for (int v : more) b.push_back(static_cast<std::uint8_t>(v));
}

// Writes the length byte and the text but not the zero that ends a name. The caller adds that
// zero, or a pointer in its place.
void label(Bytes& b, const std::string& l) {
  b.push_back(static_cast<std::uint8_t>(l.size()));
  b.insert(b.end(), l.begin(), l.end());
}

// The bytes step by 7 and wrap at 256: seed 5 gives 5, 12, 19 and so on. Two different seeds
// differ in every byte, so ids cannot be confused by a partial match.
NodeId some_id(std::uint8_t seed) {
  NodeId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed + i * 7);
  return id;
}

TEST(DnsMessage, AnAdvertRoundTripsAndReadsBackAsASighting) {
  auto id = some_id(3);
  // The advert yields two answers: first the PTR whose target is the instance name, then the TXT
  // with the addresses. The later tests rely on this order.
  auto m = advert(id, {"10.77.0.1:4433", "[2001:db8::1]:4434"}, kRecordTtl);
  auto bytes = encode(m);
  ASSERT_TRUE(bytes) << bytes.error();
  auto back = decode(*bytes);
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_EQ(back->answers.size(), 2u);
  EXPECT_TRUE(back->is_response());
  EXPECT_TRUE(same_name(back->answers[0].target, instance_name(id)));
  EXPECT_TRUE(back->answers[1].cache_flush);
  // Writing the decoded message again must give the same bytes, which also catches a field that
  // the reader drops and the checks above do not look at.
  auto again = encode(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bytes);

  auto seen = sightings(*back);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].id, id);
  EXPECT_EQ(seen[0].ttl, kRecordTtl);
  EXPECT_EQ(seen[0].addrs, (std::vector<std::string>{"10.77.0.1:4433", "[2001:db8::1]:4434"}));
  // A query is not a response: nothing in it is believed as an answer.
  EXPECT_TRUE(asked(*back).ids.empty());
}

TEST(DnsMessage, AQueryNamesTheNodeItAsksForInAnyCase) {
  auto id = some_id(9);
  auto q = query_for(id);
  // Upper-cases the service labels as well as the id label, since DNS names compare without regard
  // to case. The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& l : q.questions[0].name)
    for (auto& c : l) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto back = decode(*encode(q));
  ASSERT_TRUE(back);
  auto a = asked(*back);
  ASSERT_EQ(a.ids.size(), 1u);
  EXPECT_EQ(a.ids[0], id);
  EXPECT_FALSE(a.browse);
  EXPECT_TRUE(sightings(*back).empty());

  Message browse;
  // The final true asks for a unicast reply. It must survive the round trip without disturbing the
  // class, or the question would no longer count as a browse.
  browse.questions.push_back(Question{service_name(), static_cast<std::uint16_t>(RrType::Ptr), kClassIn, true});
  auto b = decode(*encode(browse));
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->questions[0].unicast_response);
  EXPECT_TRUE(asked(*b).browse);
}

TEST(DnsMessage, ASightingKeepsOnlyValidAddressesUpToTheCap) {
  auto id = some_id(1);
  std::vector<std::string> texts{"v=1", "addr=not an address", "addr=10.0.0.1:1", "addr=10.0.0.1:1", "other=1"};
  // With these 40 there are 41 distinct valid addresses, enough to run into the cap.
  for (int i = 0; i < 40; ++i) texts.push_back("addr=10.0.1." + std::to_string(i) + ":5");
  Message m;
  m.flags = kResponseFlags;
  // The record sits in the additional section and no PTR comes with it: a TXT under an instance
  // name is enough for a sighting.
  m.additionals.push_back(txt_record(instance_name(id), texts, 10, true));
  // A TXT record of some other name, and one of another service, say nothing of nodes.
  m.answers.push_back(txt_record({"printer", "_ipp", "_tcp", "local"}, {"addr=10.9.9.9:1"}, 10, true));
  auto seen = sightings(*decode(*encode(m)));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].addrs.size(), kMaxAddrsPerNode);
  EXPECT_EQ(seen[0].addrs[0], "10.0.0.1:1");
}

TEST(DnsMessage, InstanceNamesCarryExactlyANodeId) {
  auto id = some_id(5);
  auto n = instance_name(id);
  EXPECT_EQ(n[0].size(), 52u);
  EXPECT_EQ(instance_id(n), id);
  // The bad names are a label that is too short, another service, a missing "local", and a label
  // of the right length whose last character is not accepted. The last one shows that counting 52
  // characters is not enough.
  for (Name bad : {Name{"abc", "_qel", "_udp", "local"}, Name{n[0], "_other", "_udp", "local"},
                   Name{n[0], "_qel", "_udp"}, Name{n[0].substr(0, 51) + "1", "_qel", "_udp", "local"}})
    EXPECT_FALSE(instance_id(bad)) << name_text(bad);
}

TEST(DnsMessage, CompressedNamesAreFollowedBackwards) {
  // One question "a.local", then a PTR answer whose owner points at "local" and whose
  // target is "b" then a pointer to the question's name.
  Bytes b = header(0x8400, 1, 1);
  label(b, "a");  // offset 12
  label(b, "local");  // offset 14
  // The zero ends the name, then come type 12 (PTR) and class 1. The question fills bytes 12 to
  // 24, so the answer starts at 25.
  append(b, {0, 0, 12, 0, 1});
  // The two top bits of 0xC0 mark a pointer and the remaining 14 bits are the offset, here 14,
  // where the length byte of "local" stands.
  append(b, {0xC0, 14});  // owner: "local"
  // Type 12, class 1, a TTL of 60 and a data length of 4. The length counts the bytes as written,
  // pointer included, not the expanded name.
  append(b, {0, 12, 0, 1, 0, 0, 0, 60, 0, 4});
  append(b, {1, 'b', 0xC0, 12});
  auto m = decode(b);
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(name_text(m->answers[0].name), "local.");
  EXPECT_EQ(name_text(m->answers[0].target), "b.a.local.");
}

TEST(DnsMessage, MalformedMessagesAreRefused) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"short header", {0, 0, 0}});
  {
    Bytes b = header(0, 1, 0);
    append(b, {0xC0, 12, 0, 12, 0, 1});  // points at itself
    cases.push_back({"pointer to itself", b});
  }
  {
    Bytes b = header(0, 1, 0);
    append(b, {0xC0, 40, 0, 12, 0, 1});  // points forwards
    // The padding makes offset 40 exist and hold a zero, which is a valid empty name, so the
    // direction of the pointer is what is wrong.
    for (int i = 0; i < 40; ++i) b.push_back(0);
    cases.push_back({"pointer forwards", b});
  }
  {
    // Two names, the second a label and then a pointer back to itself through the first.
    Bytes b = header(0, 2, 0);
    label(b, "x");
    append(b, {0, 0, 1, 0, 1});
    // The second name starts at 19 and its pointer stands at 21, so the pointer does lead
    // backwards and still comes round to itself. Comparing a target only with the pointer's own
    // position would let this loop through.
    std::size_t second = b.size();
    label(b, "y");
    append(b, {0xC0, static_cast<int>(second), 0, 1, 0, 1});
    cases.push_back({"pointer loop", b});
  }
  {
    Bytes b = header(0, 1, 0);
    b.push_back(64);  // a label length with the reserved 01 top bits
    append(b, {0, 0, 1, 0, 1});
    cases.push_back({"reserved label kind", b});
  }
  {
    Bytes b = header(0, 1, 0);
    // Each label is at its legal limit of 63, but five of them with their length bytes and the
    // final zero make 321 bytes.
    for (int i = 0; i < 5; ++i) label(b, std::string(63, 'a'));
    append(b, {0, 0, 1, 0, 1});
    cases.push_back({"name over 255", b});
  }
  {
    Bytes b = header(0, 1, 0);
    label(b, "abcdef");
    // The length byte still says 6 while only four characters remain.
    b.resize(b.size() - 2);
    cases.push_back({"label cut short", b});
  }
  {
    Bytes b = header(0, 0, 1);
    label(b, "x");
    append(b, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 3, 1, 2, 3});
    cases.push_back({"A of 3 bytes", b});
  }
  {
    Bytes b = header(0, 0, 1);
    label(b, "x");
    // The record data is 3 bytes long, but the string inside it claims 5 and has 2.
    append(b, {0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b'});
    cases.push_back({"TXT string past its record", b});
  }
  {
    Bytes b = header(0, 0, 1);
    label(b, "x");
    // The name takes 3 of the 4 data bytes, so one is left over.
    append(b, {0, 0, 12, 0, 1, 0, 0, 0, 1, 0, 4, 1, 'b', 0, 0});
    cases.push_back({"PTR with bytes after its name", b});
  }
  {
    Bytes b = header(0, 0, 1);
    label(b, "x");
    append(b, {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 200, 1, 2, 3, 4});
    cases.push_back({"record data past the message", b});
  }
  cases.push_back({"counts the message cannot hold", header(0, 0, 100)});
  {
    Bytes b = header(0, 200, 0);
    // An empty question takes 5 bytes, so 200 of them need 1000 and the padding is ample. The
    // count is refused, not a lack of data.
    b.resize(b.size() + 2000, 0);
    cases.push_back({"too many entries", b});
  }
  cases.push_back({"over the size limit", Bytes(kMaxMessage + 1, 0)});
  {
    // Each question's name a pointer to the one before: the last needs one jump too many.
    std::size_t prev = 12;
    Bytes chain = header(0, static_cast<std::uint16_t>(kMaxPointerJumps + 2), 0);
    chain.resize(12);
    label(chain, "z");
    chain.push_back(0);
    append(chain, {0, 1, 0, 1});
    // The first question holds the name itself at 12, and the linked ones follow at 19, 25, 31 and
    // so on. The first linked one needs one jump and each later one needs one more, so the last
    // needs kMaxPointerJumps + 1.
    for (int i = 0; i < kMaxPointerJumps + 1; ++i) {
      std::size_t here = chain.size();
      append(chain, {0xC0, static_cast<int>(prev)});
      append(chain, {0, 1, 0, 1});
      prev = here;
    }
    cases.push_back({"pointer chain too long", chain});
  }
  for (const auto& c : cases) {
    auto m = decode(c.bytes);
    EXPECT_FALSE(m) << c.what;
  }
}

TEST(DnsMessage, TheWriterRefusesWhatTheReaderWould) {
  Message long_label;
  long_label.questions.push_back(Question{{std::string(64, 'a'), "local"}, 1, kClassIn, false});
  EXPECT_FALSE(encode(long_label));
  Message empty_label;
  // An empty label would be written as a zero length, which a reader takes for the end of the
  // name.
  empty_label.questions.push_back(Question{{"", "local"}, 1, kClassIn, false});
  EXPECT_FALSE(encode(empty_label));
  Message long_name;
  long_name.questions.push_back(Question{Name(5, std::string(63, 'a')), 1, kClassIn, false});
  EXPECT_FALSE(encode(long_name));
  Message long_text;
  // A TXT string has a single length byte, so 255 is the most it can hold.
  long_text.answers.push_back(txt_record({"x", "local"}, {std::string(256, 't')}, 1, false));
  EXPECT_FALSE(encode(long_text));
  Message many;
  for (std::size_t i = 0; i <= kMaxEntries; ++i) many.questions.push_back(Question{{"x"}, 1, kClassIn, false});
  EXPECT_FALSE(encode(many));
  Message big;
  big.flags = kResponseFlags;
  // Every string is legal at 255 bytes, but 40 records with two each carry 20480 bytes of text, so
  // the message as a whole is too big.
  for (int i = 0; i < 40; ++i) big.answers.push_back(txt_record({"x"}, std::vector<std::string>(2, std::string(255, 'b')), 1, false));
  EXPECT_FALSE(encode(big));
}

}  // namespace

namespace {

// A query as it comes off the wire: written, then read back.
Message on_the_wire(const Message& m) {
  // A gtest ASSERT needs a function that returns void, so failures here are recorded with EXPECT
  // and value_or supplies an empty value to go on with.
  auto bytes = encode(m);
  EXPECT_TRUE(bytes) << bytes.error();
  auto back = decode(bytes.value_or(Bytes{}));
  EXPECT_TRUE(back) << back.error().text;
  return back.value_or(Message{});
}

Message browse_query() {
  Message m;
  m.questions.push_back(Question{service_name(), static_cast<std::uint16_t>(RrType::Ptr), kClassIn, false});
  return m;
}

}  // namespace

// What a query is owed: only a standard query (OPCODE and RCODE zero) that asks for
// the node is answered, and not when its Answer section already holds what it asks
// for with at least half the record's TTL (known-answer suppression).
TEST(DnsMessage, AnAnswerIsOwedOnlyToAStandardQueryThatLacksIt) {
  const auto id = some_id(5), other = some_id(6);
  const std::vector<std::string> addrs = {"10.77.0.1:4433"};
  const Message ours = advert(id, addrs, kRecordTtl);
  const Record& ptr = ours.answers[0];
  const Record& txt = ours.answers[1];
  // Takes the query by value, so each row changes its own copy of the flags and known answers.
  auto with = [](Message m, std::uint16_t flags, std::vector<Record> known) {
    m.flags = flags;
    m.answers = std::move(known);
    return m;
  };
  auto at_ttl = [](Record r, std::uint32_t ttl) {
    r.ttl = ttl;
    return r;
  };
  // Same owner name as our TXT but another address: a known answer suppresses ours only if its
  // data matches too.
  const Record stale_txt = advert(id, {"10.77.0.9:4433"}, kRecordTtl).answers[1];
  const Record others_ptr = advert(other, addrs, kRecordTtl).answers[0];
  Message both = query_for(id);
  both.questions.push_back(browse_query().questions[0]);
  struct Case {
    const char* name;
    Message query;
    bool answered;
  };
  // OPCODE starts at bit 11 of the flags and RCODE is the lowest four bits, hence 2 << 11 against
  // a plain 2. A browse is satisfied by a known PTR and a question naming the node by a known TXT.
  // When both are asked, one missing record is enough for an answer.
  const std::vector<Case> cases = {
      {"a question naming it", query_for(id), true},
      {"a browse", browse_query(), true},
      {"a question naming another node", query_for(other), false},
      {"OPCODE 2 (status)", with(query_for(id), 2 << 11, {}), false},
      {"OPCODE 4 on a browse", with(browse_query(), 4 << 11, {}), false},
      {"RCODE 2 (server failure)", with(query_for(id), 2, {}), false},
      {"RCODE 3 on a browse", with(browse_query(), 3, {}), false},
      {"a browse holding its PTR at full TTL", with(browse_query(), 0, {ptr}), false},
      {"a browse holding its PTR at half its TTL", with(browse_query(), 0, {at_ttl(ptr, kRecordTtl / 2)}), false},
      {"a browse holding its PTR under half its TTL", with(browse_query(), 0, {at_ttl(ptr, kRecordTtl / 2 - 1)}),
       true},
      {"a browse holding another node's PTR", with(browse_query(), 0, {others_ptr}), true},
      {"a browse holding only its TXT", with(browse_query(), 0, {txt}), true},
      {"a question holding its TXT", with(query_for(id), 0, {txt}), false},
      {"a question holding its TXT with other addresses", with(query_for(id), 0, {stale_txt}), true},
      {"a question holding only its PTR", with(query_for(id), 0, {ptr}), true},
      {"both questions, holding only the PTR", with(both, 0, {ptr}), true},
      {"both questions, holding both", with(both, 0, {ptr, txt}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Message q = on_the_wire(c.query);
    auto got = answer(q, id, addrs);
    EXPECT_EQ(got.has_value(), c.answered);
    if (got) {
      // The reply is the full advert, PTR and TXT, whichever question was asked and whatever the
      // asker already holds.
      EXPECT_EQ(encode(*got), encode(ours)) << "the same advert as ever";
    }
  }
  EXPECT_FALSE(answer(on_the_wire(query_for(id)), id, {})) << "no address to give";
}

// A response whose OPCODE or RCODE is not zero is ignored whole.
TEST(DnsMessage, AResponseThatIsNotStandardSaysNothing) {
  const auto id = some_id(7);
  // Zero is the control that must give one sighting. The shifted values set an OPCODE and the
  // plain 2 and 5 an RCODE.
  for (std::uint16_t extra : {std::uint16_t{0}, std::uint16_t{1 << 11}, std::uint16_t{5 << 11}, std::uint16_t{2},
                              std::uint16_t{5}}) {
    SCOPED_TRACE(extra);
    Message m = advert(id, {"10.77.0.1:4433"}, kRecordTtl);
    // The bits are added with |= so the message stays marked as a response and is ignored only for
    // its codes.
    m.flags |= extra;
    EXPECT_EQ(sightings(on_the_wire(m)).size(), extra == 0 ? 1u : 0u);
  }
}
