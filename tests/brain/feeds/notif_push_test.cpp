// The notification push in pieces: pages that stay within the bound whatever the rows
// hold, rows no node would take left home, and what each peer is sent again.
#include <gtest/gtest.h>

#include <algorithm>

#include "brain/feeds/notif_feed.hpp"
#include "client/notif/notif_post.hpp"
#include "support/temp_home.hpp"
#include "wire/mesh/cross_node.hpp"

namespace nf = qel::brain::notif;
namespace ns = qel::store::notif_store;

namespace {
namespace notif_push_test {

nf::PushLine line_of(const std::string& id, std::size_t size, std::uint64_t print = 1) {
  std::string text(size - 1, 'x');
  return {id, text + "\n", print};
}

TEST(NotifPushPages, EveryPageStaysWithinTheBoundAndTogetherTheyAreTheWhole) {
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
    const auto pages = nf::paginate(lines);
    std::vector<std::size_t> per_page;
    std::string joined, whole;
    std::size_t next = 0;
    for (const auto& p : pages) {
      per_page.push_back(p.count);
      EXPECT_EQ(p.first, next) << c.what;
      next += p.count;
      if (p.count > 1) {
        EXPECT_LE(p.bytes.size(), max) << c.what;
      }
      joined += p.bytes;
    }
    for (const auto& l : lines) whole += l.line;
    EXPECT_EQ(per_page, c.per_page) << c.what;
    EXPECT_EQ(joined, whole) << c.what << ": the pages are the rows in order, each once";
  }
}

TEST(NotifPushPages, ARowNoNodeTakesStaysHomeAndTheOthersGo) {
  qel::test::TempHome home;
  auto db = ns::open_db();
  ASSERT_TRUE(db) << db.error().text();
  auto make = [](std::string id, std::string body, std::int64_t created) {
    qel::store::NotifRow r;
    r.notif_id = std::move(id);
    r.subnet = "ops";
    r.kind = "agent";
    r.from_id = "qel-subnet";
    r.body = std::move(body);
    r.created_ms = created;
    return r;
  };
  // Kept from before notices were bounded: three million control bytes, each written as
  // its six-byte escape.
  ASSERT_TRUE(ns::insert_row(*db, make("n:big", std::string(3'000'000, '\x01'), 1)));
  ASSERT_TRUE(ns::insert_row(*db, make("n:after", "small", 2)));
  // The longest body a notice takes now, every byte escaped, still travels.
  ASSERT_TRUE(ns::insert_row(*db, make("n:edge", std::string(qel::client::notif::kNoticeBodyMax, '\x01'), 3)));
  auto lines = nf::push_lines(*db, "ops");
  ASSERT_TRUE(lines) << lines.error();
  std::vector<std::string> ids;
  for (const auto& l : lines->lines) ids.push_back(l.notif_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"n:after", "n:edge"}));
  ASSERT_EQ(lines->unsendable.size(), 1u);
  EXPECT_EQ(lines->unsendable[0].first, "n:big");
  EXPECT_GT(lines->unsendable[0].second, qel::wire::kFirstRecordMax);
}

TEST(NotifPushLedger, PastAPageOnlyWhatChangedGoesAndTheWholeAgainInTime) {
  using Clock = nf::PushLedger::Clock;
  const auto t0 = Clock::now();
  auto ids = [](const nf::PushLedger::Due& d) {
    std::vector<std::string> out;
    for (const auto& l : d.lines) out.push_back(l.notif_id);
    return out;
  };
  auto send_all = [](nf::PushLedger& l, const nf::PushLedger::Due& d, Clock::time_point at) {
    for (const auto& line : d.lines) l.sent(line);
    if (d.whole) l.whole_sent(at);
  };

  // Within a page the whole goes every round, as it always did.
  nf::PushLedger small;
  const std::vector<nf::PushLine> few = {line_of("a", 10), line_of("b", 10)};
  for (int round = 0; round < 3; ++round) {
    auto d = small.due(few, t0 + std::chrono::seconds(round));
    EXPECT_TRUE(d.whole);
    EXPECT_EQ(ids(d), (std::vector<std::string>{"a", "b"}));
    send_all(small, d, t0 + std::chrono::seconds(round));
  }

  // Past a page: the whole once, then only rows new or changed since.
  const std::size_t big = nf::kPushPageMax / 2;
  std::vector<nf::PushLine> rows = {line_of("a", big), line_of("b", big), line_of("c", big)};
  nf::PushLedger ledger;
  auto first = ledger.due(rows, t0);
  EXPECT_TRUE(first.whole);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"a", "b", "c"}));
  send_all(ledger, first, t0);
  EXPECT_TRUE(ledger.due(rows, t0 + std::chrono::seconds(1)).lines.empty());
  rows[1].print = 2;  // b dismissed
  rows.push_back(line_of("d", 10));
  auto changed = ledger.due(rows, t0 + std::chrono::seconds(2));
  EXPECT_FALSE(changed.whole);
  EXPECT_EQ(ids(changed), (std::vector<std::string>{"b", "d"}));
  // A round whose sending failed leaves those rows due.
  EXPECT_EQ(ids(ledger.due(rows, t0 + std::chrono::seconds(3))), (std::vector<std::string>{"b", "d"}));
  send_all(ledger, changed, t0 + std::chrono::seconds(3));
  EXPECT_TRUE(ledger.due(rows, t0 + std::chrono::seconds(4)).lines.empty());
  // The whole again once its time has come.
  auto again = ledger.due(rows, t0 + nf::PushLedger::kWholeEvery);
  EXPECT_TRUE(again.whole);
  EXPECT_EQ(again.lines.size(), rows.size());
}

}  // namespace notif_push_test
}  // namespace
