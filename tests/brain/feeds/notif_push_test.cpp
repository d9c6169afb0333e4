// The notification push in pieces: pages that stay within the bound whatever the rows
// hold, rows no node would take left home, and what a peer is sent again: only what was
// written since it got the rest on the same connection, the whole after a new connection
// or a page that failed, and nothing, with no row read, while nothing changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brain/feeds/notif_feed.hpp"
#include "brain/feeds/peer_rows.hpp"
#include "client/notif/notif_post.hpp"
#include "platform/io_error.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "wire/mesh/cross_node.hpp"
#include "wire/mesh/notif_row.hpp"

namespace nf = qel::brain::notif;
namespace ns = qel::store::notif_store;

namespace {
namespace notif_push_test {

using namespace std::chrono_literals;

nf::PushLine line_of(const std::string& id, std::size_t size) {
  std::string text(size - 1, 'x');
  return {id, text + "\n"};
}

qel::store::NotifRow make(std::string id, std::string body, std::int64_t created, std::string subnet = "ops") {
  qel::store::NotifRow r;
  r.notif_id = std::move(id);
  r.subnet = std::move(subnet);
  r.kind = "agent";
  r.from_id = "qel-subnet";
  r.body = std::move(body);
  r.created_ms = created;
  return r;
}

// What a peer was handed: each page as sent, and the rows they held as it reads them.
struct Peer {
  std::vector<std::string> pages;
  std::vector<qel::wire::NotifRow> rows;
  std::vector<qel::wire::notif::Held> held;
  std::vector<qel::wire::notif::Want> wants;
  std::optional<std::size_t> fail_at;  // the page whose sending fails

  nf::SendPage sender() {
    return [this](std::string_view page) -> qel::Result<void, qel::platform::IoError> {
      if (fail_at && pages.size() == *fail_at) {
        fail_at.reset();
        return std::unexpected(qel::platform::io_error(qel::platform::IoKind::BrokenPipe, "gone"));
      }
      pages.emplace_back(page);
      qel::wire::ndjson::NotifRecordDecoder d;
      std::string data(page);
      for (auto& rec : d.decode(data)) {
        if (auto* r = std::get_if<qel::wire::notif::Row>(&rec.v)) rows.push_back(r->row);
        if (auto* h = std::get_if<qel::wire::notif::Held>(&rec.v)) held.push_back(*h);
        if (auto* w = std::get_if<qel::wire::notif::Want>(&rec.v)) wants.push_back(*w);
      }
      return {};
    };
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.notif_id);
    std::sort(out.begin(), out.end());
    return out;
  }
  void clear() {
    pages.clear();
    rows.clear();
    held.clear();
    wants.clear();
  }
};

TEST(NotifPushPages, EveryPageStaysWithinTheBound) {
  const std::size_t max = nf::kPushPageMax;
  struct Case {
    std::string what;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> per_page;  // lines in each page
  } cases[] = {
      {"nothing", {}, {}},
      {"a few small rows", {10, 20, 30}, {3}},
      {"exactly a page", {max / 2, max / 2}, {2}},
      {"a byte past a page", {max / 2, max / 2 + 1}, {1, 1}},
      {"eighteen rows of a million bytes", std::vector<std::size_t>(18, 1'000'100), {4, 4, 4, 4, 2}},
      {"a row longer than a page goes alone", {100, max + 5, 100, 100}, {1, 1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<nf::PushLine> lines;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) lines.push_back(line_of("n:" + std::to_string(i), c.sizes[i]));
    std::vector<std::size_t> per_page;
    for (std::size_t at = 0; at < lines.size();) {
      const auto n = nf::page_length(lines, at);
      ASSERT_GT(n, 0u) << c.what;
      std::size_t bytes = 0;
      for (std::size_t i = at; i < at + n; ++i) bytes += lines[i].line.size();
      if (n > 1) {
        EXPECT_LE(bytes, max) << c.what;
      }
      per_page.push_back(n);
      at += n;
    }
    EXPECT_EQ(per_page, c.per_page) << c.what;
  }
}

TEST(NotifPushPages, ARowNoNodeTakesStaysHomeAndTheOthersGo) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  // Kept from before notices were bounded: three million control bytes, each written as
  // its six-byte escape.
  ASSERT_TRUE(ns::insert_row(*db, make("n:big", std::string(3'000'000, '\x01'), 1)));
  // The longest body a notice takes now, every byte escaped, still travels.
  ASSERT_TRUE(ns::insert_row(*db, make("n:edge", std::string(qel::client::notif::kNoticeBodyMax, '\x01'), 2)));
  ASSERT_TRUE(ns::insert_row(*db, make("n:after", "small", 3)));
  auto node_row = make("n:here", "stays on this node", 4);
  node_row.scope = qel::store::NotifScope::Node;
  ASSERT_TRUE(ns::insert_row(*db, node_row));
  std::vector<std::pair<std::string, std::size_t>> unsendable;
  Peer peer;
  nf::PushLedger ledger;
  auto pushed = nf::push_rows(*db, "ops", 1, ledger, peer.sender(),
                              [&](const std::string& id, std::size_t n) { unsendable.emplace_back(id, n); });
  ASSERT_TRUE(pushed) << pushed.error().text;
  EXPECT_EQ(peer.ids(), (std::vector<std::string>{"n:after", "n:edge"}));
  ASSERT_EQ(unsendable.size(), 1u);
  EXPECT_EQ(unsendable[0].first, "n:big");
  EXPECT_GT(unsendable[0].second, qel::wire::kFirstRecordMax);
  // The escaped row is past a page, so it goes alone.
  EXPECT_EQ(peer.pages.size(), 2u);
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A peer name of its own for each run: what the brain knows of a peer outlives a test.
std::string fresh_peer(const std::string& name) {
  static int runs = 0;
  return name + "-" + std::to_string(++runs);
}

class NotifPushRounds : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = ns::open_db();
    ASSERT_TRUE(opened) << opened.error().text();
    db_.emplace(std::move(*opened));
    // Past a page several times over, as a store that grew does, and a few small rows.
    for (int i = 0; i < 18; ++i) put("big:" + std::to_string(i), std::string(1'000'000, 'a' + i % 26), i);
    for (int i = 0; i < 3; ++i) put("small:" + std::to_string(i), "s", 100 + i);
    ASSERT_TRUE(ns::insert_row(*db_, make("elsewhere:1", "another subnet", 1, "lab")));
  }
  void put(const std::string& id, std::string body, std::int64_t at) {
    ASSERT_TRUE(ns::insert_row(*db_, make(id, std::move(body), at)));
    all_.push_back(id);
    std::sort(all_.begin(), all_.end());
  }
  // A row this node took as it was from `from`.
  void put_relayed(const std::string& id, std::string body, std::int64_t at, const std::string& from) {
    put(id, std::move(body), at);
    nf::peer_rows().heard(from, id, false);
    nf::peer_rows().took(id, false);
  }
  nf::PushReport push(Peer& peer, std::uint64_t conn) {
    auto r = nf::push_rows(*db_, "ops", conn, ledger_, peer.sender(), nullptr);
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : nf::PushReport{};
  }

  qel::test::TempHome home_;
  std::optional<ns::NotifStore> db_;
  nf::PushLedger ledger_;
  std::vector<std::string> all_;
};

TEST_F(NotifPushRounds, APeerHoldingEverythingIsSentNothingAndNoRowIsReadThenOnlyWhatChanged) {
  Peer peer;
  auto first = push(peer, 7);
  EXPECT_TRUE(first.whole);
  EXPECT_EQ(peer.ids(), all_) << "the whole, each row once";
  EXPECT_GE(peer.pages.size(), 5u);
  for (const auto& p : peer.pages) EXPECT_LE(p.size(), nf::kPushPageMax);

  // Within a page as past it: a subnet of one small row too.
  nf::PushLedger small_ledger;
  Peer small_peer;
  auto small = nf::push_rows(*db_, "lab", 7, small_ledger, small_peer.sender(), nullptr);
  ASSERT_TRUE(small);
  EXPECT_EQ(small_peer.ids(), (std::vector<std::string>{"elsewhere:1"}));

  for (int round = 0; round < 3; ++round) {
    peer.clear();
    auto idle = push(peer, 7);
    EXPECT_EQ(idle.rows_read, 0u) << "round " << round;
    EXPECT_EQ(idle.pages, 0u) << "round " << round;
    EXPECT_TRUE(peer.pages.empty()) << "round " << round;
    small_peer.clear();
    auto small_idle = nf::push_rows(*db_, "lab", 7, small_ledger, small_peer.sender(), nullptr);
    ASSERT_TRUE(small_idle);
    EXPECT_EQ(small_idle->rows_read, 0u) << "round " << round;
    EXPECT_TRUE(small_peer.pages.empty()) << "round " << round;
  }

  // A dismissal, a new row, and a write to another subnet: the first two go, alone.
  ASSERT_TRUE(ns::dismiss(*db_, "big:4"));
  put("small:new", "fresh", 200);
  ASSERT_TRUE(ns::dismiss(*db_, "elsewhere:1"));
  peer.clear();
  auto changed = push(peer, 7);
  EXPECT_FALSE(changed.whole);
  EXPECT_EQ(changed.rows_read, 2u);
  EXPECT_EQ(peer.ids(), (std::vector<std::string>{"big:4", "small:new"}));
  ASSERT_EQ(peer.pages.size(), 1u);
  EXPECT_EQ(peer.rows.front().notif_id, "small:new") << "the page opens with its shortest row";
  EXPECT_TRUE(std::find_if(peer.rows.begin(), peer.rows.end(),
                           [](const auto& r) { return r.notif_id == "big:4"; })->dismissed);

  peer.clear();
  EXPECT_EQ(push(peer, 7).rows_read, 0u);
  EXPECT_TRUE(peer.pages.empty());
}

TEST_F(NotifPushRounds, ANewConnectionOrAFailedPageBringsTheWholeAgain) {
  Peer peer;
  push(peer, 1);
  ASSERT_EQ(peer.ids(), all_);

  // The peer came back on another connection: it may have lost what the last one carried.
  peer.clear();
  auto again = push(peer, 2);
  EXPECT_TRUE(again.whole);
  EXPECT_EQ(peer.ids(), all_);

  // A row written, then a push whose second page fails: nothing after it goes, and the
  // next push on the same connection starts from the whole, the new row with it.
  put("small:late", "late", 300);
  ASSERT_TRUE(ns::dismiss(*db_, "big:0"));
  put("big:late", std::string(3'500'000, 'z'), 301);
  peer.clear();
  peer.fail_at = 1;
  auto failed = nf::push_rows(*db_, "ops", 2, ledger_, peer.sender(), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(peer.pages.size(), 1u) << "no page after the one that failed";
  peer.clear();
  auto whole = push(peer, 2);
  EXPECT_TRUE(whole.whole);
  EXPECT_EQ(peer.ids(), all_);

  peer.clear();
  EXPECT_EQ(push(peer, 2).rows_read, 0u) << "and then nothing again";
  EXPECT_TRUE(peer.pages.empty());
}

// A push to a named peer cut part way costs it at most the page that was cut: on the
// same connection the next push sends what did not go, never again a page that went.
TEST_F(NotifPushRounds, APushCutPartWaySendsAgainOnlyWhatDidNotGo) {
  const auto name = fresh_peer("cut");
  Peer peer;
  peer.fail_at = 2;
  ASSERT_FALSE(nf::push_rows(*db_, "ops", 4, ledger_, peer.sender(), nullptr, name));
  ASSERT_EQ(peer.pages.size(), 2u);
  const auto went = peer.ids();
  ASSERT_FALSE(went.empty());
  Peer rest;
  auto again = nf::push_rows(*db_, "ops", 4, ledger_, rest.sender(), nullptr, name);
  ASSERT_TRUE(again) << again.error().text;
  const auto then = rest.ids();
  for (const auto& id : then) EXPECT_FALSE(std::binary_search(went.begin(), went.end(), id)) << id << " went twice";
  auto all = went;
  all.insert(all.end(), then.begin(), then.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, all_);
}

// Pushes to many peers at once hold no more pages than the bound between them: a push
// past it waits until one of them sent what it read, and then goes on, so every peer is
// sent the whole. A push with nothing new does not wait at all.
TEST_F(NotifPushRounds, PushesToManyPeersHoldAtMostTheBoundOfPagesBetweenThem) {
  const std::size_t peers = nf::kPagesHeldMax + 2;
  std::mutex mu;
  std::condition_variable cv;
  bool let_go = false;
  std::size_t sending = 0, most = 0;
  std::vector<Peer> got(peers);
  std::vector<std::thread> pushes;
  for (std::size_t i = 0; i < peers; ++i)
    pushes.emplace_back([&, i] {
      auto db = ns::open_db();
      ASSERT_TRUE(db) << db.error().text();
      nf::PushLedger ledger;
      auto into = got[i].sender();
      auto r = nf::push_rows(*db, "ops", 10 + i, ledger, [&](std::string_view page) {
        std::unique_lock l(mu);
        most = std::max(most, ++sending);
        cv.wait(l, [&] { return let_go; });
        --sending;
        return into(page);
      }, nullptr);
      EXPECT_TRUE(r) << r.error().text;
    });
  // The bound's pages are on their way and the other pushes wait for a seat.
  ASSERT_TRUE(qel::test::wait_until([&] {
    const auto now = nf::page_seats_now();
    std::lock_guard g(mu);
    return sending == nf::kPagesHeldMax && now.held == nf::kPagesHeldMax && now.waiting == peers - nf::kPagesHeldMax;
  }, 20s));
  {
    // A push for a peer holding everything does not wait behind them.
    Peer idle;
    nf::PushLedger up_to_date;
    auto top = ns::last_write(*db_);
    ASSERT_TRUE(top);
    (void)up_to_date.start(99);
    up_to_date.sent_upto(*top);
    auto r = nf::push_rows(*db_, "ops", 99, up_to_date, idle.sender(), nullptr);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->rows_read, 0u);
  }
  {
    std::lock_guard g(mu);
    let_go = true;
  }
  cv.notify_all();
  for (auto& t : pushes) t.join();
  EXPECT_EQ(most, nf::kPagesHeldMax);
  for (const auto& p : got) EXPECT_EQ(p.ids(), all_);
  EXPECT_EQ(nf::page_seats_now().held, 0u) << "every seat given back";
}

// A row this node took as it was from another member goes to the rest as a list entry,
// never back to the member it came from, and whole to one that asks for it; a row written
// here goes whole, and a member's list of a row this node lacks is asked for on the next
// push there.
TEST_F(NotifPushRounds, ARowTakenFromAMemberGoesToTheOthersAsAListAndWholeToOneThatAsks) {
  auto& known = nf::peer_rows();
  const auto relay_a = fresh_peer("relay-a"), relay_c = fresh_peer("relay-c");
  known.reads_lists(relay_a);
  known.reads_lists(relay_c);
  auto since_now = [&](std::uint64_t conn) {
    nf::PushLedger l;
    (void)l.start(conn);
    auto top = ns::last_write(*db_);
    EXPECT_TRUE(top);
    l.sent_upto(top ? *top : 0);
    return l;
  };
  auto to_a = since_now(31), to_c = since_now(32);
  put("w:relayed", std::string(600'000, 'r'), 400);
  known.heard(relay_a, "w:relayed", false);
  known.took("w:relayed", false);
  put("w:mine", "written here", 401);

  Peer a, c;
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 31, to_a, a.sender(), nullptr, relay_a));
  EXPECT_EQ(a.ids(), (std::vector<std::string>{"w:mine"})) << "nothing back to the member it came from";
  EXPECT_TRUE(a.held.empty());
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 32, to_c, c.sender(), nullptr, relay_c));
  EXPECT_EQ(c.ids(), (std::vector<std::string>{"w:mine"}));
  ASSERT_EQ(c.held.size(), 1u);
  EXPECT_EQ(c.held[0].ids, (std::vector<std::string>{"w:relayed"}));

  // C lacks it and asks: the next push brings it whole, once; nothing else goes.
  known.owe(relay_c, {"w:relayed"});
  c.clear();
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 32, to_c, c.sender(), nullptr, relay_c));
  EXPECT_EQ(c.ids(), (std::vector<std::string>{"w:relayed"}));
  EXPECT_EQ(c.rows.at(0).body.size(), 600'000u);
  c.clear();
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 32, to_c, c.sender(), nullptr, relay_c));
  EXPECT_TRUE(c.pages.empty());

  // A list from C of a row this node lacks, and of one it holds undismissed where C's is
  // dismissed: both asked for on the next push to C; one it holds as C does is not.
  qel::wire::notif::Held from_c{{"w:elsewhere", "small:0", "small:1"}, {"small:0"}};
  ASSERT_TRUE(nf::heard_held(*db_, relay_c, from_c));
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 32, to_c, c.sender(), nullptr, relay_c));
  ASSERT_EQ(c.wants.size(), 1u);
  EXPECT_EQ(c.wants[0].ids, (std::vector<std::string>{"small:0", "w:elsewhere"}));
}

// A push that fails on a standing connection is begun again as a whole set, which to a
// peer that reads lists is a list: the rows taken from other members and those written
// here alike, and what the peer asked for still goes whole. Begun again with every row
// whole, each cut into a thin link brought every row the peer lacked from every member
// at once; a list brings only what it asks for.
TEST_F(NotifPushRounds, APushBegunAgainOnTheSameConnectionRelaysAsAListStill) {
  auto& known = nf::peer_rows();
  const auto thin = fresh_peer("thin");
  known.reads_lists(thin);
  nf::PushLedger ledger;
  Peer peer;
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 41, ledger, peer.sender(), nullptr, thin));
  ASSERT_TRUE(peer.ids().empty()) << "a whole set to a peer that reads lists is a list";
  ASSERT_EQ(peer.held.size(), 1u);
  EXPECT_EQ(sorted(peer.held[0].ids), all_);
  put_relayed("w:taken", std::string(600'000, 't'), 500, fresh_peer("writer"));
  put("w:here", "written here", 501);
  known.owe(thin, {"small:0"});

  peer.clear();
  peer.fail_at = 0;
  ASSERT_FALSE(nf::push_rows(*db_, "ops", 41, ledger, peer.sender(), nullptr, thin));
  peer.clear();
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 41, ledger, peer.sender(), nullptr, thin));
  EXPECT_EQ(peer.ids(), (std::vector<std::string>{"small:0"}));
  ASSERT_EQ(peer.held.size(), 1u);
  for (const char* id : {"w:taken", "w:here", "big:0"}) EXPECT_EQ(std::ranges::count(peer.held[0].ids, id), 1) << id;

  // A new connection's whole set, once the peer's label there says it reads lists, is
  // a list too: a member that lacks one asks.
  known.connected(thin, 42);
  known.heard_label(thin, 42, true);
  peer.clear();
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 42, ledger, peer.sender(), nullptr, thin));
  EXPECT_TRUE(peer.ids().empty());
  ASSERT_EQ(peer.held.size(), 1u);
  EXPECT_EQ(std::ranges::count(peer.held[0].ids, "w:taken"), 1);
  EXPECT_EQ(std::ranges::count(peer.held[0].ids, "w:here"), 1);
}

// A connection's whole set is the rows from before it began: what is written since, a
// dismissal of an old row too, is the notices seat's alone, so no row goes twice and a
// relayed one goes to a peer that reads lists as a list entry even when the whole set
// runs after it was written.
TEST_F(NotifPushRounds, ANewConnectionsWholeSetEndsWhereTheConnectionBegan) {
  auto& known = nf::peer_rows();
  const auto member = fresh_peer("member");
  known.reads_lists(member);
  auto began = ns::last_write(*db_);
  ASSERT_TRUE(began);
  nf::PushLedger bulk, live;
  bulk.through(*began);
  (void)live.start(43);
  live.sent_upto(*began);
  put_relayed("w:since", std::string(300'000, 'r'), 600, fresh_peer("writer"));
  put("w:mine", "written here since", 601);
  ASSERT_TRUE(ns::dismiss(*db_, "small:1"));

  Peer whole;
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 43, bulk, whole.sender(), nullptr, member));
  auto before = all_;
  std::erase_if(before, [](const std::string& id) { return id.starts_with("w:") || id == "small:1"; });
  EXPECT_TRUE(whole.ids().empty());
  ASSERT_EQ(whole.held.size(), 1u);
  EXPECT_EQ(sorted(whole.held[0].ids), before) << "the rows from before the connection, each listed once";

  Peer since;
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 43, live, since.sender(), nullptr, member));
  EXPECT_EQ(since.ids(), (std::vector<std::string>{"small:1", "w:mine"}));
  ASSERT_EQ(since.held.size(), 1u);
  EXPECT_EQ(since.held[0].ids, (std::vector<std::string>{"w:since"}));

  // Done, the whole set reads nothing more, whatever is written next.
  put("w:later", "later still", 602);
  whole.clear();
  auto again = nf::push_rows(*db_, "ops", 43, bulk, whole.sender(), nullptr, member);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->rows_read, 0u);
  EXPECT_TRUE(whole.pages.empty());
}

// A connection that began on an empty store has no whole set: what is written since goes
// whole to a peer that reads lists, as on any connection, and is not listed for the peer
// to ask back. The rows a peer asked for go only with a push that carries answers, so a
// new notice never waits behind them.
TEST(NotifPushSince, RowsWrittenSinceAConnectionOnAnEmptyStoreGoWholeAndAnswersWaitForTheBulk) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  auto& known = nf::peer_rows();
  const auto member = fresh_peer("since-empty");
  known.reads_lists(member);
  auto began = ns::last_write(*db);
  ASSERT_TRUE(began);
  ASSERT_EQ(*began, 0);
  nf::PushLedger live;
  (void)live.start(7);
  live.since(*began);
  ASSERT_TRUE(ns::insert_row(*db, make("w:old", std::string(1000, 'o'), 1)));
  known.owe(member, {"w:old"});
  ASSERT_TRUE(ns::insert_row(*db, make("w:new", "written since", 2)));

  Peer since;
  auto r = nf::push_rows(*db, "ops", 7, live, since.sender(), nullptr, member, false);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->whole);
  EXPECT_EQ(since.ids(), (std::vector<std::string>{"w:new", "w:old"})) << "both were written since";
  EXPECT_TRUE(since.held.empty()) << "nothing listed for the peer to ask back";
  EXPECT_TRUE(known.answers_due(member)) << "what it asked for waits for a push that answers";

  Peer answers;
  nf::PushLedger bulk;
  bulk.through(*began);
  ASSERT_TRUE(nf::push_rows(*db, "ops", 7, bulk, answers.sender(), nullptr, member, true));
  EXPECT_EQ(answers.ids(), std::vector<std::string>{"w:old"});
  EXPECT_FALSE(known.answers_due(member));
}

// A member's list of a row this node lacks, written by a member connected here, waits for
// the writer, which sends it itself: nothing is asked while the writer is connected, and
// once it goes what did not come from it meanwhile is asked of a member that listed it.
TEST_F(NotifPushRounds, ARowListedWhileItsWriterIsConnectedHereIsAwaitedFromTheWriter) {
  auto& known = nf::peer_rows();
  const auto relay = fresh_peer("relay-r"), writer = fresh_peer("writer-w");
  known.connected(relay);
  known.reads_lists(relay);
  known.connected(writer);
  const auto came = writer + ":1", lacking = writer + ":2", unconnected = fresh_peer("not-connected") + ":3";
  ASSERT_TRUE(nf::heard_held(*db_, relay, qel::wire::notif::Held{{came, lacking, unconnected}, {}}));
  EXPECT_EQ(known.take_asks(relay), (std::vector<std::string>{unconnected}))
      << "only the row whose writer is not connected here is asked for";
  known.took(came, false);  // from its writer
  known.gone(writer);
  EXPECT_EQ(known.take_asks(relay), (std::vector<std::string>{lacking}));
  ASSERT_TRUE(nf::heard_held(*db_, relay, qel::wire::notif::Held{{lacking}, {}}));
  EXPECT_EQ(known.take_asks(relay), (std::vector<std::string>{lacking})) << "a writer gone is waited for no more";
}

// A member that lists a row this node lacks while another that listed it was asked and
// is still connected is not asked too; once the one asked goes, the other is. A member
// that never said it reads lists (an older build) is asked nothing.
TEST_F(NotifPushRounds, ARowListedByTwoMembersIsAskedOfOneAtATime) {
  auto& known = nf::peer_rows();
  const auto b = fresh_peer("lister-b"), c = fresh_peer("lister-c"), old = fresh_peer("older-o");
  for (const auto& p : {b, c, old}) known.connected(p);
  known.reads_lists(b);
  known.reads_lists(c);
  const auto row = fresh_peer("cut-writer") + ":1";
  ASSERT_TRUE(nf::heard_held(*db_, b, qel::wire::notif::Held{{row}, {}}));
  ASSERT_TRUE(nf::heard_held(*db_, c, qel::wire::notif::Held{{row}, {}}));
  known.heard(old, row, false);
  EXPECT_EQ(known.take_asks(b), (std::vector<std::string>{row}));
  EXPECT_TRUE(known.take_asks(c).empty()) << "asked of B, which is still connected";
  known.gone(b);
  EXPECT_EQ(known.take_asks(c), (std::vector<std::string>{row})) << "B went before it answered";
  known.gone(c);
  EXPECT_TRUE(known.take_asks(old).empty()) << "a member that reads no lists is never asked";
  known.took(row, false);
}

// Every page a push writes opens with a line that makes its stream a notice stream,
// whichever line is shortest: rows, a list of relayed rows, asks, rows asked for.
TEST_F(NotifPushRounds, EveryPageAPushWritesIsReadAsANoticeStream) {
  auto& known = nf::peer_rows();
  const auto peer = fresh_peer("reader"), from = fresh_peer("writer");
  known.reads_lists(peer);
  Peer got;
  nf::PushLedger ledger;
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 81, ledger, got.sender(), nullptr, peer));
  put_relayed("r:relayed", std::string(200, 'r'), 500, from);
  put("r:mine", std::string(300, 'm'), 501);
  known.ask(peer, "elsewhere:9");
  known.owe(peer, {"big:3"});
  got.clear();
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 81, ledger, got.sender(), nullptr, peer));
  ASSERT_FALSE(got.pages.empty());
  std::set<std::size_t> first_kinds;
  for (const auto& page : got.pages) {
    const auto line = page.substr(0, page.find('\n'));
    auto first = qel::proto::json::parse_value(line);
    ASSERT_TRUE(first) << line.substr(0, 80);
    EXPECT_EQ(qel::wire::classify_stream(*first), qel::wire::StreamKind::Notif) << line.substr(0, 80);
    if (auto rec = qel::wire::read_notif_record(line)) first_kinds.insert(rec->v.index());
  }
  EXPECT_GE(first_kinds.size(), 2u) << "a list opened a page, not only rows";
  EXPECT_EQ(got.held.size(), 1u);
  EXPECT_EQ(got.wants.size(), 1u);
  EXPECT_EQ(got.ids(), (std::vector<std::string>{"big:3", "r:mine"}));
}

// A peer that never said it reads lists is sent what this node took from another member
// whole, as an older build takes it, and no list nor ask: once its turn came, and not at
// all where the peer showed meanwhile that it holds the row (it took it from another
// member). Once its connection says it reads lists, relayed rows go to it as a list.
TEST_F(NotifPushRounds, APeerNotKnownToReadListsIsSentRowsWhole) {
  auto& known = nf::peer_rows();
  auto now = std::chrono::steady_clock::now();
  known.set_clock([&] { return now; });
  const auto older = fresh_peer("older"), from = fresh_peer("writer");
  known.connected(older, 1);
  Peer got;
  nf::PushLedger ledger;
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 91, ledger, got.sender(), nullptr, older));
  EXPECT_EQ(got.ids(), all_);
  put_relayed("o:relayed", std::string(700, 'o'), 600, from);
  put_relayed("o:elsewhere", std::string(700, 'e'), 601, from);
  known.ask(older, "elsewhere:5");
  got.clear();
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 91, ledger, got.sender(), nullptr, older));
  EXPECT_TRUE(got.pages.empty()) << "a relayed row waits for this node's turn";
  // The peer took one from another member and passed it on here.
  known.heard(older, "o:elsewhere", false);
  now += known.push_period() * 3 / 2 + 3s;
  got.clear();
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 91, ledger, got.sender(), nullptr, older));
  EXPECT_EQ(got.ids(), (std::vector<std::string>{"o:relayed"}));
  EXPECT_TRUE(got.held.empty());
  EXPECT_TRUE(got.wants.empty());
  for (const auto& page : got.pages) EXPECT_EQ(page.find("\"kind\":\"held\""), std::string::npos);
  got.clear();
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 91, ledger, got.sender(), nullptr, older));
  EXPECT_TRUE(got.pages.empty()) << "relayed once";
  known.set_clock(nullptr);

  EXPECT_FALSE(nf::reads_every_line({"row"}));
  EXPECT_TRUE(nf::reads_every_line(nf::lines_read()));
  known.reads_lists(older, 1);
  put_relayed("o:relayed2", std::string(700, 'p'), 602, from);
  got.clear();
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 91, ledger, got.sender(), nullptr, older));
  EXPECT_TRUE(got.ids().empty());
  ASSERT_EQ(got.held.size(), 1u);
  EXPECT_EQ(got.held[0].ids, (std::vector<std::string>{"o:relayed2"}));
  // The same connection told again is no new one; a new connection may be of another
  // build: it is sent rows whole until it says again, and its own label says either way.
  known.connected(older, 1);
  EXPECT_TRUE(known.lists_to(older));
  known.connected(older, 2);
  EXPECT_FALSE(known.lists_to(older));
  known.heard_label(older, 2, true);
  EXPECT_TRUE(known.lists_to(older));
  known.heard_label(older, 2, false);
  EXPECT_FALSE(known.lists_to(older));
  // What it said on a connection before the pump was told of it stands.
  known.reads_lists(older, 3);
  known.connected(older, 3);
  EXPECT_TRUE(known.lists_to(older));
}

// A member of an older build writes lists of the rows it relays but reads no ask: its
// lists say what it holds, and nothing is asked of it, so a row it lists is asked of a
// member that said it reads lists. A page that reads as a list is no word of what the
// writer reads: only its label is.
TEST_F(NotifPushRounds, AMemberThatListsRowsButNeverSaidItReadsListsIsAskedNothing) {
  auto& known = nf::peer_rows();
  const auto older = fresh_peer("lists-only"), lister = fresh_peer("lister"), from = fresh_peer("far-writer");
  for (const auto& p : {older, lister}) known.connected(p);
  known.reads_lists(lister);
  const auto row = from + ":1";
  ASSERT_TRUE(nf::heard_held(*db_, older, qel::wire::notif::Held{{row}, {}}));
  EXPECT_TRUE(known.holds(older, row, false));
  EXPECT_FALSE(known.asked_elsewhere(lister, row)) << "nothing was asked of the older member";
  ASSERT_TRUE(nf::heard_held(*db_, lister, qel::wire::notif::Held{{row}, {}}));
  EXPECT_EQ(known.take_asks(lister), (std::vector<std::string>{row}));
  EXPECT_FALSE(known.lists_to(older));
  Peer got;
  nf::PushLedger ledger;
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 95, ledger, got.sender(), nullptr, older));
  EXPECT_EQ(got.ids(), all_) << "sent rows whole, as an older build reads them";
  EXPECT_TRUE(got.wants.empty());
  known.took(row, false);

  // A member whose list came before its label: asked once the label says it reads lists.
  const auto early = fresh_peer("early-lister"), row2 = from + ":2";
  known.connected(early, 5);
  ASSERT_TRUE(nf::heard_held(*db_, early, qel::wire::notif::Held{{row2, "small:0"}, {}}));
  EXPECT_TRUE(known.take_asks(early).empty());
  known.heard_label(early, 5, true);
  EXPECT_EQ(known.take_asks(early), (std::vector<std::string>{row2}));
  known.took(row2, false, early);
}

// A writer that lists its own rows, as a new connection's whole set does, is asked for
// those this node lacks: it sends them only so, though it is connected here.
TEST_F(NotifPushRounds, ARowListedByItsOwnWriterIsAskedOfIt) {
  auto& known = nf::peer_rows();
  const auto writer = fresh_peer("listing-writer");
  known.connected(writer);
  known.reads_lists(writer);
  const auto lacking = writer + ":7";
  ASSERT_TRUE(nf::heard_held(*db_, writer, qel::wire::notif::Held{{lacking, "small:0"}, {}}));
  EXPECT_EQ(known.take_asks(writer), (std::vector<std::string>{lacking}));
  known.took(lacking, false, writer);
}

// Asks a push took go back when the push fails before the page that carries them went,
// whichever step failed: a page of rows the peer asked for before them, too.
TEST_F(NotifPushRounds, AsksOfAPushThatFailedGoOnTheNext) {
  auto& known = nf::peer_rows();
  const auto peer = fresh_peer("asked");
  known.connected(peer, 9);
  known.reads_lists(peer, 9);
  Peer got;
  nf::PushLedger ledger;
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 9, ledger, got.sender(), nullptr, peer));
  const auto wanted = fresh_peer("cut-writer") + ":2";
  for (std::size_t fail_at : {0u, 1u}) {
    SCOPED_TRACE(fail_at);
    known.ask(peer, wanted);
    // Two pages of rows the peer asked for go before the asks.
    known.owe(peer, {"big:1", "big:2", "big:3", "big:4", "big:5"});
    got.clear();
    got.fail_at = fail_at;
    ASSERT_FALSE(nf::push_rows(*db_, "ops", 9, ledger, got.sender(), nullptr, peer));
    EXPECT_TRUE(known.asked_elsewhere(fresh_peer("other"), wanted)) << "still asked of the peer";
    got.clear();
    ASSERT_TRUE(nf::push_rows(*db_, "ops", 9, ledger, got.sender(), nullptr, peer));
    ASSERT_EQ(got.wants.size(), 1u);
    EXPECT_EQ(got.wants[0].ids, (std::vector<std::string>{wanted}));
    EXPECT_EQ(got.ids(), (std::vector<std::string>{"big:1", "big:2", "big:3", "big:4", "big:5"}));
    known.took(wanted, false, peer);
  }
}

// A whole set listed to a peer goes as many rows a push as the peer asks for at once, and
// the next push lists on from there until every row was listed, once each: a peer past
// that many lacking rows asks for all of them in turn.
TEST_F(NotifPushRounds, AWholeSetListsAsManyRowsAPushAsAPeerAsksAtOnce) {
  auto& known = nf::peer_rows();
  const auto peer = fresh_peer("many");
  known.reads_lists(peer);
  for (std::size_t i = 0; i < nf::kListedPerPush + 100; ++i)
    ASSERT_TRUE(ns::insert_row(*db_, make("many:" + std::to_string(i), "m", 1000 + static_cast<std::int64_t>(i))));
  nf::PushLedger ledger;
  std::vector<std::string> listed;
  std::size_t pushes = 0;
  for (; pushes < 4; ++pushes) {
    Peer got;
    ASSERT_TRUE(nf::push_rows(*db_, "ops", 77, ledger, got.sender(), nullptr, peer));
    EXPECT_TRUE(got.ids().empty());
    if (got.held.empty()) break;
    ASSERT_EQ(got.held.size(), 1u);
    EXPECT_LE(got.held[0].ids.size(), nf::kListedPerPush + nf::kListedPerPush / 4);
    listed.insert(listed.end(), got.held[0].ids.begin(), got.held[0].ids.end());
  }
  EXPECT_EQ(pushes, 2u) << "listed in two pushes, the third sends nothing";
  const std::set<std::string> once(listed.begin(), listed.end());
  EXPECT_EQ(once.size(), listed.size()) << "no row listed twice";
  EXPECT_EQ(once.size(), all_.size() + nf::kListedPerPush + 100);
}

// A new connection's whole set waits for the peer's label on that connection, which says
// whether it reads lists, and no longer than its bound; a label that came on another
// connection is not the one awaited.
TEST(PeerLabels, AWholeSetAwaitsThePeersLabelOnItsOwnConnection) {
  nf::PeerRows known;
  known.connected("p", 5);
  const auto soon = [] { return std::chrono::steady_clock::now() + 200ms; };
  EXPECT_FALSE(known.await_label("p", 5, soon()));
  known.heard_label("p", 4, true);
  EXPECT_FALSE(known.await_label("p", 5, soon()));
  std::thread says([&] { known.heard_label("p", 5, true); });
  EXPECT_TRUE(known.await_label("p", 5, std::chrono::steady_clock::now() + 60s));
  says.join();
  EXPECT_TRUE(known.lists_to("p"));
  known.gone("p");
  EXPECT_FALSE(known.lists_to("p"));
  EXPECT_FALSE(known.await_label("p", 5, soon())) << "forgotten with its connection";
}

// A peer known to hold a row is sent it again on its new connection: it may have come
// back without its store.
TEST_F(NotifPushRounds, WhatAPeerHeldIsForgottenOnItsNewConnection) {
  auto& known = nf::peer_rows();
  const auto peer = fresh_peer("came-back");
  for (const auto& id : all_) known.heard(peer, id, false);
  known.connected(peer);
  Peer again;
  nf::PushLedger ledger;
  ASSERT_TRUE(nf::push_rows(*db_, "ops", 61, ledger, again.sender(), nullptr, peer));
  EXPECT_EQ(again.ids(), all_);
}

// Whole pushes to slow peers: each page's send waits until they are let go.
class HeldPushes {
 public:
  ~HeldPushes() {
    let_go();
    for (auto& t : pushes_) t.join();
  }
  void start(std::uint64_t conn, const std::string& peer) {
    pushes_.emplace_back([this, conn, peer] {
      auto db = ns::open_db();
      ASSERT_TRUE(db) << db.error().text();
      nf::PushLedger ledger;
      auto r = nf::push_rows(*db, "ops", conn, ledger, [&](std::string_view) -> qel::Result<void, qel::platform::IoError> {
        std::unique_lock l(mu_);
        ++sending_;
        cv_.wait(l, [&] { return let_go_; });
        --sending_;
        return {};
      }, nullptr, peer);
      EXPECT_TRUE(r) << r.error().text;
    });
  }
  std::size_t sending() {
    std::lock_guard g(mu_);
    return sending_;
  }
  void let_go() {
    {
      std::lock_guard g(mu_);
      let_go_ = true;
    }
    cv_.notify_all();
  }
  void join() {
    let_go();
    for (auto& t : pushes_) t.join();
    pushes_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool let_go_ = false;
  std::size_t sending_ = 0;
  std::vector<std::thread> pushes_;
};

// Whole sets being pushed to two slow peers hold the seats of their kind; a notice written
// since goes to one of them at once, on a seat of its own.
TEST_F(NotifPushRounds, ANoticeWrittenSinceGoesWhileWholeSetsHoldTheirSeats) {
  const auto p = fresh_peer("whole-p"), q = fresh_peer("whole-q");
  nf::PushLedger since;
  (void)since.start(52);
  since.since(ns::last_write(*db_).value());
  HeldPushes whole;
  whole.start(51, p);
  whole.start(53, q);
  ASSERT_TRUE(qel::test::wait_until(
      [&] { return whole.sending() == 2 && nf::page_seats_now().held == nf::kPagesHeldMax; }, 20s));
  put("w:written-since", "written while the whole sets go", 900);
  Peer now;
  auto r = nf::push_rows(*db_, "ops", 52, since, now.sender(), nullptr, p, false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(now.ids(), (std::vector<std::string>{"w:written-since"}));
  whole.join();
  EXPECT_EQ(nf::page_seats_now().held, 0u);
}

// A slow peer holds one page seat at most: its second push waits for it, while a push to
// another peer takes the other seat and goes.
TEST_F(NotifPushRounds, ASlowPeerHoldsOnePageSeatAndLeavesTheOtherToTheRest) {
  const auto slow = fresh_peer("seat-slow"), other_peer = fresh_peer("seat-other");
  HeldPushes held;
  held.start(41, slow);
  held.start(42, slow);
  ASSERT_TRUE(qel::test::wait_until([&] {
    const auto now = nf::page_seats_now();
    return held.sending() == 1 && now.held == 1 && now.waiting == 1;
  }, 20s));
  Peer other;
  nf::PushLedger to_other;
  auto r = nf::push_rows(*db_, "ops", 43, to_other, other.sender(), nullptr, other_peer);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(other.ids(), all_) << "the other peer is sent the whole beside the slow one";
  held.join();
  EXPECT_EQ(nf::page_seats_now().held, 0u);
}

}  // namespace notif_push_test
}  // namespace
