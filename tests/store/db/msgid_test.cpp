/*
 * Checks how messages get their short ids and how an id leads back to its message. A digest of
 * sender, body, time and a counter is written in base32, and assign stores a free prefix of it in
 * the index with the message's owner. resolve needs that index row first, since the owner tells
 * which perch to read, and then looks in the spool before the io-events log. find_sent_row works
 * without the index and searches the logs under vunery for sent copies. Tests work in a temporary
 * home, and most log rows are written directly by write_log and log_row.
 */
#include "store/db/msgid.hpp"

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proto/base32.hpp"
#include "store/db/spool.hpp"
#include "store/sqlite_test_util.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace qel::store::msgid {
namespace {

using test::TempHome;

// Two lower-case digits for each byte, the high half first, so digests can be compared with a
// written hash and kept in a set.
std::string hex(const Digest& d) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

// Appends io-events rows in the journal's line form: "<seq>\t<compact json>\n".
void write_log(const Path& perch, const std::vector<std::string>& json_rows, std::uint64_t first_seq = 1) {
  std::filesystem::create_directories(perch);
  // Opened for appending, so a second call for the same perch adds to its log. The numbering
  // starts again at first_seq on each call, and a test that needs a fresh log has to remove the
  // file.
  std::ofstream out(perch / "io-events.log", std::ios::app);
  std::uint64_t seq = first_seq;
  for (const auto& j : json_rows) out << seq++ << '\t' << j << '\n';
}

// The texts go into the JSON as they are, without escaping, so a payload with quotes must arrive
// already escaped. An absent peer or msg_id is left out of the row altogether, not written as
// null.
std::string log_row(const std::string& kind, const std::string& payload, std::optional<std::string> msg_id,
                    std::optional<std::string> peer = std::nullopt) {
  std::string s = "{\"at_ms\":1,\"kind\":\"" + kind + "\",\"payload\":\"" + payload + "\"";
  if (peer) s += ",\"peer\":\"" + *peer + "\"";
  if (msg_id) s += ",\"msg_id\":\"" + *msg_id + "\"";
  return s + "}";
}

TEST(ShortId, Validity) {
  struct Case {
    std::string text;
    bool valid;
  };
  // A short id has 8 to 52 characters out of A-Z and 2-7. The upper limit is a whole digest: 256
  // bits at five bits a character need 52. The case with \xc3\x84 is a letter outside ASCII, which
  // must not pass as upper case.
  const std::vector<Case> cases = {
      {"ABCDEFGH", true},
      {"ABCDEFG", false},
      {std::string(52, 'Q'), true},
      {std::string(53, 'Q'), false},
      {"abcdefgh", false},
      {"ABCDEFG0", false},
      {"ABCDEFG1", false},
      {"ABCDEFG8", false},
      {"ABCDEFG9", false},
      {"ABCDEF==", false},
      {"ABCD EFG", false},
      {"ABCDEFG\xc3\x84", false},
      {"", false},
      {"234567AB", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_short_id(c.text), c.valid) << c.text;
}

TEST(ShortId, EncodingIsThePrefixOfUnpaddedBase32) {
  Digest zeros{};
  EXPECT_EQ(encode_short_id(zeros, 52), std::string(52, 'A'));
  Digest ones;
  ones.fill(0xff);
  // 256 one bits fill 51 groups of five, each 31 and written '7'. The one bit left over is padded
  // with four zeros to 10000, which is 16 and written 'Q'.
  EXPECT_EQ(encode_short_id(ones, 52), std::string(51, '7') + "Q");
  // The length is held between 1 and 52: asking for 0 gives one character, asking for 99 gives all
  // 52.
  EXPECT_EQ(encode_short_id(ones, 0), "7");
  EXPECT_EQ(encode_short_id(ones, 99).size(), 52u);

  Digest d = short_id_digest("ops:alice@n1", "hello", 1700000000000, 0);
  std::string full = proto::base32::encode(d);
  ASSERT_EQ(full.size(), 52u);
  // Each length must be a plain prefix of the full encoding. The index relies on this when it
  // lengthens an id after a collision.
  for (std::size_t len = 1; len <= 52; ++len) EXPECT_EQ(encode_short_id(d, len), full.substr(0, len));
}

TEST(ShortId, DigestOfEmptyPartsIsTheHashOfThirtyTwoZeroBytes) {
  // Four zero 64-bit fields: lengths 0, created_at 0, counter 0.
  EXPECT_EQ(hex(short_id_digest("", "", 0, 0)), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  // Every field counts, and lengths keep sender and body apart.
  std::set<std::string> seen;
  // The first three inputs all join to "ab" and differ only in where the sender ends, so they stay
  // apart only through the hashed lengths. The others change the time, including a negative one,
  // and the counter.
  for (auto d : {short_id_digest("a", "b", 0, 0), short_id_digest("ab", "", 0, 0), short_id_digest("", "ab", 0, 0),
                 short_id_digest("a", "b", 1, 0), short_id_digest("a", "b", -1, 0), short_id_digest("a", "b", 0, 1)}) {
    seen.insert(hex(d));
  }
  EXPECT_EQ(seen.size(), 6u);
}

TEST(Base32, RfcVectorsAndStrictDecoding) {
  // The 8 bits of "f" are 01100110. Split into fives they give 01100, 'M', and 110 filled up with
  // zeros to 11000, 'Y', with no '=' added after it.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "MY"},           {"fo", "MZXQ"},         {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
  };
  for (auto [plain, coded] : vectors) {
    std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(proto::base32::encode(bytes), coded);
    auto back = proto::base32::decode(coded);
    ASSERT_TRUE(back.has_value()) << coded;
    EXPECT_EQ(std::string(back->begin(), back->end()), plain);
  }
  // "MZ" ends in 11001, whose last two bits belong to no byte and must be zero, so it is refused
  // although "MY" decodes. Lengths of 1, 3 and 6 characters match no whole number of bytes. Lower
  // case, '=' and '1' are outside the alphabet.
  for (std::string_view bad : {"MZ", "M", "MZX", "MZXW6Y", "mzxw6", "MZXW6=", "MZXW1"}) {
    EXPECT_FALSE(proto::base32::decode(bad).has_value()) << bad;
  }
}

TEST(Index, AssigningCreatesTheIndexAndLengthensOnCollision) {
  TempHome home;
  // Nothing has been prepared in the home, so the first assignment has to create both the messages
  // directory and the index.
  auto first = assign(home.path(), "bob", "ops:alice@n1", "hi", 1000, std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_TRUE(std::filesystem::exists(home.path() / "messages" / "index.db"));
  std::string full = encode_short_id(short_id_digest("ops:alice@n1", "hi", 1000, 0), 52);
  EXPECT_EQ(*first, full.substr(0, 8));
  // Same sender, body and time: the next length of the same digest. Owner and reply_to
  // do not enter the digest.
  EXPECT_EQ(*assign(home.path(), "bob", "ops:alice@n1", "hi", 1000, std::nullopt), full.substr(0, 9));
  EXPECT_EQ(*assign(home.path(), "carol", "ops:alice@n1", "hi", 1000, std::string_view("ZZZZZZZZ")),
            full.substr(0, 10));
  // A lookup has two layers: the outer value says that the index could be read, the inner one
  // whether it has the id. An unknown id such as AAAAAAAA is therefore an empty row and not an
  // error.
  auto row = lookup(home.path(), full.substr(0, 10));
  ASSERT_TRUE(row.has_value() && row->has_value());
  // The row belongs to the third call alone, with its own owner and reply_to, although all three
  // ids are prefixes of one digest.
  EXPECT_EQ(**row, (MessageIdRow{full.substr(0, 10), "carol", "ops:alice@n1", 1000, "ZZZZZZZZ"}));
  EXPECT_EQ(lookup(home.path(), full.substr(0, 8))->value().reply_to, std::nullopt);
  EXPECT_FALSE(lookup(home.path(), "AAAAAAAA")->has_value());
  EXPECT_EQ(*count_rows(home.path()), 3u);
}

TEST(Index, EveryLengthTakenMovesToTheNextCounter) {
  TempHome home;
  auto conn = open_index(index_path(home.path()));
  ASSERT_TRUE(conn.has_value());
  std::string full0 = encode_short_id(short_id_digest("s", "b", 7, 0), 52);
  {
    SQLite::Statement q(*conn, "INSERT INTO message_ids VALUES (?1, 'x', 'y', 0, NULL)");
    // Takes the 45 lengths from 8 to 52 of the digest for counter 0, so that no prefix of it is
    // free.
    for (std::size_t len = 8; len <= 52; ++len) {
      // SQLite does not accept new bindings on a statement that has been stepped until it is
      // reset. Before the first row the reset has no effect.
      q.reset();
      q.bind(1, full0.substr(0, len));
      q.exec();
    }
  }
  auto id = insert_unique(*conn, "o", "s", "b", 7, std::nullopt);
  ASSERT_TRUE(id.has_value());
  // With counter 0 used up, the search starts over at eight characters, on the digest for counter
  // 1.
  EXPECT_EQ(*id, encode_short_id(short_id_digest("s", "b", 7, 1), 8));
}

TEST(Index, ReadingAMissingIndexCreatesNothing) {
  TempHome home;
  auto row = lookup(home.path(), "ABCDEFGH");
  ASSERT_TRUE(row.has_value());
  // A missing index reads as one without rows: the call succeeds and the row is empty. Reading
  // must not create the directory either, which the last check of this test covers.
  EXPECT_FALSE(row->has_value());
  EXPECT_EQ(*count_rows(home.path()), 0u);
  auto r = resolve(home.path(), "ABCDEFGH");
  ASSERT_TRUE(r.has_value());
  auto* miss = std::get_if<MissReport>(&*r);
  ASSERT_NE(miss, nullptr);
  // The empty owner shows that the search ended at the index. The zeros after it come from spool
  // and log never being read, as the displayed text says.
  EXPECT_EQ(*miss, (MissReport{"ABCDEFGH", std::nullopt, 0, 0, 0, 0, 0}));
  EXPECT_EQ(display(*miss),
            "MSG_MISS_INDEX: no index row for ABCDEFGH among 0 indexed ids" + std::string(18, ' ') +
                "(the other two legs were never walked: with no owner there is no perch to read)");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "messages"));
}

// An index that is not a database: the assignment says what is wrong.
TEST(Index, AnIndexThatIsNotADatabaseIsAnError) {
  TempHome home;
  std::filesystem::create_directories(home.path() / "messages");
  std::ofstream(home.path() / "messages" / "index.db") << "not a database, only text long enough to be read as one";
  EXPECT_FALSE(assign(home.path(), "bob", "s", "b", 8, std::nullopt).has_value());
}

TEST(Index, AnUnmakeableDirectoryIsAnErrorText) {
  TempHome home;
  // A plain file takes the name of the directory that the index needs. On Linux this is error 20,
  // ENOTDIR, and its text has to reach the caller.
  std::ofstream(home.path() / "messages") << "not a directory";
  auto r = assign(home.path(), "bob", "a", "b", 1, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "Not a directory (os error 20)");
}

TEST(Resolve, WalksSpoolThenLog) {
  TempHome home;
  auto id = assign(home.path(), "bob", "ops:alice@n1", "hi", 1000, std::nullopt);
  ASSERT_TRUE(id.has_value());
  Path perch = home.perch("bob");
  // The attachments attribute is a JSON list with its quotes written as &quot;, so it has to be
  // unescaped before it can be parsed. The msg-id attribute is what ties this spool row to the
  // index row.
  std::string body = "<EVENT type=\"msg\" from=\"ops:alice@n1\" msg-id=\"" + *id +
                     "\" attachments=\"[{&quot;name&quot;:&quot;a.txt&quot;,&quot;url&quot;:&quot;http://h/a&quot;,"
                     "&quot;bytes&quot;:12}]\">hi</EVENT>";
  // The row is put in bob's perch because bob is the owner in the index. In another perch this
  // resolve would not be expected to find it.
  ASSERT_TRUE(spool::enqueue(perch, "ops:alice@n1", body));

  auto r = resolve(home.path(), *id);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  auto* found = std::get_if<ResolvedMessage>(&*r);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->source, "spool");
  EXPECT_EQ(found->body, body);
  EXPECT_EQ(found->owner, "bob");
  EXPECT_EQ(found->from_id, "ops:alice@n1");
  EXPECT_EQ(found->created_at, 1000);
  EXPECT_EQ(found->attachments, (std::vector<AttachmentRef>{{"a.txt", "http://h/a", 12}}));

  // Once the row has left the spool, the io-events log holds the text.
  ASSERT_EQ(*spool::drop_from_sender(perch, "ops:alice@n1"), 1u);
  // Only the middle row fits: the first carries no id, and the last has the id but is a sent copy,
  // MSG_OUT. Taking the newest row with the id would wrongly give "later".
  write_log(perch, {log_row("MSG_IN", "first", std::nullopt), log_row("MSG_IN", "from-log", *id),
                    log_row("MSG_OUT", "later", *id)});
  r = resolve(home.path(), *id);
  ASSERT_TRUE(r.has_value());
  found = std::get_if<ResolvedMessage>(&*r);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->source, "io-log");
  EXPECT_EQ(found->body, "from-log");
  EXPECT_TRUE(found->attachments.empty());
}

// The io-log keeps the first bytes of a long text: what it found says so, and how long
// the whole was when the row tells; so does the sent copy of one.
TEST(Resolve, TheLogsCutCopySaysItIsCut) {
  TempHome home;
  auto id = assign(home.path(), "bob", "ops:alice@n1", "long", 1000, std::nullopt);
  ASSERT_TRUE(id.has_value());
  // The three backslashes and the quote put \" into the row, the JSON escape for a quote. The body
  // expected below therefore has plain quotes again.
  const std::string cut = log_row("MSG_IN", "<EVENT type=\\\"msg\\\">abc", *id);
  // The row without its closing brace, so that each case can add its own fields and close the
  // object again.
  const std::string open = cut.substr(0, cut.size() - 1);
  struct Case {
    const char* what;
    std::string row;
    bool cut;
    std::optional<std::uint64_t> whole;
  } cases[] = {
      {"cut, its length said", open + R"(,"truncated":true,"body_bytes":307200})", true, 307200},
      {"cut by an older build", open + R"(,"truncated":true})", true, std::nullopt},
      // What an earlier build measured was the stored EVENT text, markup and escapes
      // and all: no length of the message's own.
      {"cut, the EVENT text's length said", open + R"(,"truncated":true,"whole_bytes":363527})", true,
       std::nullopt},
      {"whole", cut, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // write_log appends, so the row of the case before has to go. Otherwise the log would hold
    // several rows with this id.
    std::filesystem::remove(home.perch("bob") / "io-events.log");
    write_log(home.perch("bob"), {c.row});
    auto r = resolve(home.path(), *id);
    ASSERT_TRUE(r.has_value()) << c.what;
    auto* found = std::get_if<ResolvedMessage>(&*r);
    ASSERT_NE(found, nullptr) << c.what;
    EXPECT_EQ(found->body, "<EVENT type=\"msg\">abc") << c.what;
    EXPECT_EQ(found->cut, c.cut) << c.what;
    EXPECT_EQ(found->whole_bytes, c.whole) << c.what;
  }

  // SENTSENT is never given an index row, so this also shows that finding a sent copy does not
  // depend on the index.
  const std::string sent = log_row("MSG_OUT", "first", "SENTSENT", "peer-1");
  write_log(home.path() / "vunery" / "alpha",
            {sent.substr(0, sent.size() - 1) + R"(,"truncated":true,"body_bytes":9})"});
  EXPECT_EQ(find_sent_row(home.path(), "SENTSENT"), (SentRow{"alpha", "peer-1", "first", true, 9}));
}

TEST(Resolve, MissWithAnOwnerCountsWhatEachLegHeld) {
  TempHome home;
  auto id = assign(home.path(), "bob-w3", "a", "gone", 5, std::nullopt);
  ASSERT_TRUE(assign(home.path(), "bob", "a", "other", 5, std::nullopt));
  // bob-w3's perch lies nested below bob's, so resolve has to find the perch from the owner's name
  // at that depth as well.
  Path perch = home.perch("bob") / "nested" / "bob-w3";
  ASSERT_TRUE(spool::enqueue(perch, "a", "<EVENT type=\"msg\" from=\"a\" msg-id=\"QQQQQQQQ\">x</EVENT>"));
  ASSERT_TRUE(spool::enqueue(perch, "a", "plain"));
  std::vector<std::string> rows;
  // Rows with an odd number carry an id, 350 of the 700. The same id is repeated, so rows are
  // counted and not distinct ids. With 700 rows the count also goes well past the 512 that the
  // search for sent rows covers.
  for (int i = 0; i < 700; ++i) rows.push_back(log_row("MSG_IN", "p", i % 2 ? std::optional<std::string>("ZZZZZZZZ") : std::nullopt));
  write_log(perch, rows);

  auto r = resolve(home.path(), *id);
  ASSERT_TRUE(r.has_value());
  auto* miss = std::get_if<MissReport>(&*r);
  ASSERT_NE(miss, nullptr);
  // The numbers in order: two indexed ids, two spool rows of which one has a msg-id, 700 log rows
  // of which 350 have one.
  EXPECT_EQ(*miss, (MissReport{*id, "bob-w3", 2, 2, 1, 700, 350}));
  EXPECT_EQ(display(*miss), "MSG_MISS_INDEX: the index HAS a row for " + *id +
                                " (owner bob-w3, 2 indexed ids)\n"
                                "MSG_MISS_SPOOL: bob-w3's spool holds 2 rows, 1 of them carrying a short-ID," +
                                std::string(14, ' ') +
                                "none of them this one\n"
                                "MSG_MISS_IOLOG: bob-w3's io-log holds 700 rows, 350 of them carrying a msg-id," +
                                std::string(14, ' ') + "none of them this one");
}

TEST(Resolve, OwnerWithoutPerchOrUnsafeNameReadsAsEmpty) {
  TempHome home;
  auto plain = assign(home.path(), "nobody", "a", "b", 1, std::nullopt);
  // Joined to vunery, this owner name would lead to the identity directory of the home, where the
  // test puts a spool.db to see whether it gets opened.
  auto escape = assign(home.path(), "../identity", "a", "c", 1, std::nullopt);
  std::filesystem::create_directories(home.path() / "identity");
  {
    // A spool-like file outside vunery must not be read or touched.
    auto db = testing_util::raw_db(home.path() / "identity" / "spool.db");
    db.exec("CREATE TABLE unrelated (x)");
  }
  for (const auto& id : {*plain, *escape}) {
    auto r = resolve(home.path(), id);
    ASSERT_TRUE(r.has_value());
    auto* miss = std::get_if<MissReport>(&*r);
    ASSERT_NE(miss, nullptr);
    EXPECT_EQ(miss->indexed_ids, 2u);
    EXPECT_EQ(miss->spool_rows + miss->spool_short_ids + miss->iolog_rows + miss->iolog_msg_ids, 0u);
  }
  // Looking for a message must not create the perch of an owner that has none.
  EXPECT_FALSE(std::filesystem::exists(home.perch("nobody")));
  auto db = testing_util::raw_db(home.path() / "identity" / "spool.db");
  // A messages table in this file would mean that it had been opened and set up as a spool.
  EXPECT_TRUE(testing_util::column_names(db, "messages").empty());
}

TEST(Attachments, OnlyAWellFormedListCounts) {
  auto ev = [](const std::string& attr) { return "<EVENT type=\"msg\" from=\"a\"" + attr + ">b</EVENT>"; };
  struct Case {
    std::string text;
    std::size_t count;
  };
  // An entry may be an object or a list of name, url and bytes in that order, and the first case
  // has one of each. Unknown fields are ignored, but missing bytes, a repeated name or a negative
  // size leave nothing. A text cut after its opening tag still counts, as the attribute is
  // complete by then.
  const std::vector<Case> cases = {
      {ev(" attachments=\"[{&quot;name&quot;:&quot;n&quot;,&quot;url&quot;:&quot;u&quot;,&quot;bytes&quot;:1,"
          "&quot;extra&quot;:true},[&quot;m&quot;,&quot;v&quot;,2]]\""),
       2},
      {ev(" attachments=\"[]\""), 0},
      {ev(""), 0},
      {ev(" attachments=\"[{\""), 0},
      {ev(" attachments=\"[{&quot;name&quot;:&quot;n&quot;,&quot;url&quot;:&quot;u&quot;}]\""), 0},
      {ev(" attachments=\"{}\""), 0},
      {ev(" attachments=\"[{&quot;name&quot;:&quot;n&quot;,&quot;name&quot;:&quot;m&quot;,&quot;url&quot;:&quot;u&quot;,"
          "&quot;bytes&quot;:1}]\""),
       0},  // a repeated field
      {ev(" attachments=\"[[&quot;n&quot;,&quot;u&quot;,-1]]\""), 0},
      {"not an event attachments=\"[]\"", 0},
      // The io-log's cut copy of a long message keeps its opening tag whole.
      {"<EVENT type=\"msg\" attachments=\"[[&quot;n&quot;,&quot;u&quot;,1]]\">the first bytes &am", 1},
      {"<EVENT type=\"msg\" attachments=\"[[&quot;n&quot;,&quot;u&quot;,1]", 0},  // cut inside the tag
  };
  for (const auto& c : cases) EXPECT_EQ(attachments_of(c.text).size(), c.count) << c.text;
  auto two = attachments_of(cases[0].text);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], (AttachmentRef{"m", "v", 2}));
}

TEST(SentRows, NewestMatchingRowOfTheFirstPerchWithOne) {
  TempHome home;
  Path vunery = home.path() / "vunery";
  // alpha has the id only on a received row, which does not count as sent. The search has to go on
  // to the perch nested below it, and must end there before it reaches beta.
  write_log(vunery / "alpha", {log_row("MSG_IN", "in", "ID111111")});
  write_log(vunery / "alpha" / "nested" / "alpha-w1",
            {log_row("MSG_OUT", "old", "ID111111", "peer-1"), log_row("MSG_OUT", "new", "ID111111", "peer-2")});
  write_log(vunery / "beta", {log_row("MSG_OUT", "beta", "ID111111", "peer-3")});
  auto row = find_sent_row(home.path(), "ID111111");
  ASSERT_TRUE(row.has_value());
  // Both rows in alpha-w1 match, and the later one is returned.
  EXPECT_EQ(*row, (SentRow{"alpha-w1", "peer-2", "new", false, std::nullopt}));
  EXPECT_FALSE(find_sent_row(home.path(), "ID222222").has_value());

  write_log(vunery / "gamma", {log_row("MSG_OUT", "no-peer", "ID333333")});
  // A row without a peer is still found, with the peer as an empty string.
  EXPECT_EQ(find_sent_row(home.path(), "ID333333"), (SentRow{"gamma", "", "no-peer", false, std::nullopt}));
  // A home that does not exist gives no row, the same answer as an unknown id.
  EXPECT_FALSE(find_sent_row(home.path() / "absent", "ID111111").has_value());
}

TEST(SentRows, OnlyTheNewestFiveHundredTwelveRowsAreSearched) {
  TempHome home;
  Path perch = home.path() / "vunery" / "deep";
  std::vector<std::string> rows = {log_row("MSG_OUT", "buried", "OLDOLDOL"), log_row("MSG_OUT", "edge", "EDGEEDGE")};
  // 511 fillers and the edge row make up the 512 newest rows, so edge is the oldest row still
  // searched.
  for (int i = 0; i < 511; ++i) rows.push_back(log_row("MSG_IN", "filler", std::nullopt));
  write_log(perch, rows);  // 513 rows: "buried" is one past the window
  EXPECT_FALSE(find_sent_row(home.path(), "OLDOLDOL").has_value());
  EXPECT_TRUE(find_sent_row(home.path(), "EDGEEDGE").has_value());
}

TEST(SentRows, MentionNeedsPeerUserMessageAndPath) {
  // This row and the next differ only in the type of the event. When one matches and the other
  // does not, the type is the reason.
  SentRow user{"p", "peer-1", "<EVENT type=\"user-msg\" from=\"me\">see docs/a.md please</EVENT>", false,
               std::nullopt};
  SentRow plain{"p", "peer-1", "<EVENT type=\"msg\" from=\"me\">see docs/a.md please</EVENT>", false, std::nullopt};
  std::optional<std::string_view> id = "ID111111";
  EXPECT_TRUE(sent_row_mentions(id, user, "peer-1", "docs/a.md"));
  // An empty path asks only for a user message to this peer and matches any text.
  EXPECT_TRUE(sent_row_mentions(id, user, "peer-1", ""));
  EXPECT_FALSE(sent_row_mentions(std::nullopt, user, "peer-1", "docs/a.md"));
  EXPECT_FALSE(sent_row_mentions(id, std::nullopt, "peer-1", "docs/a.md"));
  EXPECT_FALSE(sent_row_mentions(id, user, "peer-2", "docs/a.md"));
  EXPECT_FALSE(sent_row_mentions(id, user, "peer-1", "docs/b.md"));
  EXPECT_FALSE(sent_row_mentions(id, plain, "peer-1", "docs/a.md"));
  // The path and the peer are right, but the text is no event at all, so it cannot count as a user
  // message.
  EXPECT_FALSE(
      sent_row_mentions(id, SentRow{"p", "peer-1", "see docs/a.md", false, std::nullopt}, "peer-1", "docs/a.md"));
}

TEST(Index, ProcessesAssigningAtOnceNeverShareAnId) {
  TempHome home;
  // Creates the index before the forks, so the children compete for ids and not over making the
  // file. The connection is a temporary that is gone after this statement: an SQLite connection
  // must not be carried across a fork.
  ASSERT_TRUE(open_index(index_path(home.path())).has_value());
  constexpr int kEach = 40;
  std::vector<pid_t> kids;
  std::vector<Path> outs;
  // A starting gate. The children block on reading it until the parent has forked all three, so
  // that their assignments overlap.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  for (int k = 0; k < 3; ++k) {
    Path out = home.path() / ("ids-" + std::to_string(k));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, so it neither goes on as a second test runner nor runs
    // the destructor of home, which the parent still needs. Its exit codes tell a missed start, a
    // failed assignment and a failed write apart.
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      std::ofstream f(out);
      for (int i = 0; i < kEach; ++i) {
        // The same message every time: every id after the first is a collision.
        auto id = assign(home.path(), "bob", "a", "same", 42, std::nullopt);
        if (!id) ::_exit(2);
        f << *id << '\n';
      }
      // Closing flushes the ids to the file. It has to come first, because _exit does not flush
      // the stream and because the check of f then covers the last write as well.
      f.close();
      ::_exit(f ? 0 : 4);
    }
    kids.push_back(pid);
    outs.push_back(out);
  }
  ::close(go[0]);
  // One byte for each child, since each reads exactly one.
  ASSERT_EQ(::write(go[1], "ggg", 3), 3);
  ::close(go[1]);
  for (pid_t k : kids) {
    int st = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Polls without blocking so that a child stuck on a lock fails the test after 120 seconds
    // instead of hanging it. The deadline starts anew for each child.
    while (::waitpid(k, &st, WNOHANG) != k) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(k, SIGKILL);
        ::waitpid(k, &st, 0);
        FAIL() << "child did not finish";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::set<std::string> ids;
  for (const auto& o : outs) {
    std::ifstream in(o);
    std::string id;
    while (in >> id) EXPECT_TRUE(ids.insert(id).second) << id;
  }
  // 45 lengths of counter 0, then 75 more: counter 1 (45) and counter 2 (30).
  EXPECT_EQ(ids.size(), 3u * kEach);
  // The index must hold as many rows as ids were handed out: 3 times 40, 120.
  EXPECT_EQ(*count_rows(home.path()), 3u * kEach);
  std::string full0 = encode_short_id(short_id_digest("a", "same", 42, 0), 52);
  // Every length of counter 0 must be in use, so no process skipped a free prefix when it lost a
  // race for another.
  for (std::size_t len = 8; len <= 52; ++len) EXPECT_TRUE(ids.contains(full0.substr(0, len))) << len;
}

}  // namespace
}  // namespace qel::store::msgid
