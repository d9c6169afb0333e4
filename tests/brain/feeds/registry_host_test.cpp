// The brain's registry host on a temporary state home: what a peer's feed may change,
// what this node advertises of itself, and what the command line then reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "brain/feeds/registry_feed.hpp"
#include "brain/feeds/registry_host.hpp"
#include "client/rest/rest_state.hpp"
#include "net/registry/registry.hpp"
#include "net/registry/registry_bounds.hpp"
#include "net/registry/registry_files.hpp"
#include "store/context/project_index.hpp"
#include "store/context/projects.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "platform/clock.hpp"
#include "platform/fs/flock.hpp"
#include "store/util/store_lock.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {
namespace registry_host_test {

using qel::brain::feeds::MembershipView;

bool write_text(const std::filesystem::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  return static_cast<bool>(f);
}
std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
using qel::brain::feeds::RegistryHost;
using qel::wire::Instance;
using qel::wire::InstanceStatus;
using qel::wire::NodeLabelUpdate;
using qel::wire::RegistryFeedRecord;
using qel::wire::RegistryUpdate;

const std::string kSelf(64, 'a'), kPeer(64, 'b'), kStranger(64, 'd');

Instance row(const std::string& node, InstanceStatus st, std::uint64_t epoch) {
  Instance i;
  i.node = node;
  i.status = st;
  i.epoch = epoch;
  return i;
}

RegistryFeedRecord upd(std::string subnet, std::string id, Instance i) {
  return {RegistryUpdate{std::move(subnet), std::move(id), std::move(i)}};
}

class RegistryHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.made());
    qel::store::SubnetRecord ops;
    ops.name = "ops";
    ops.seed_hex = std::string(40, '1');
    ASSERT_TRUE(qel::store::subnet::save_store({{ops}}));
    view_.subnets = {"ops"};
    view_.roster.record_member("ops", kPeer, "b", "m-b", std::nullopt, "1", 1);
    view_.roster.record_member("ops", kStranger, "d", "m-d", std::nullopt, "1", 1);
    view_.roster.tombstone("ops", kStranger, "2");
  }
  qel::test::TempHome home_;
  MembershipView view_;
};

TEST_F(RegistryHostTest, APeersFeedIsBelievedOnlyForItsOwnSubnetsAndOnlyFromLiveMembers) {
  auto host = RegistryHost::open(kSelf);
  std::vector<RegistryFeedRecord> batch = {
      upd("ops", "beta", row(kPeer, InstanceStatus::Dormant, 5)),
      upd("lab", "gamma", row(kPeer, InstanceStatus::Active, 5)),  // not a subnet of this node
      {NodeLabelUpdate{"ops", kPeer, "bravo", 3}},
  };
  auto r = host->ingest_feed(kPeer, batch, view_);
  EXPECT_EQ(r.count, 3u);  // every record examined counts
  EXPECT_TRUE(r.activated.empty());
  ASSERT_EQ(host->rows_for_endpoint("beta").size(), 1u);
  EXPECT_TRUE(host->rows_for_endpoint("gamma").empty());
  EXPECT_GT(host->last_heard_ms(), 0u);

  // A tombstoned member and an unknown node change nothing, whatever the rows claim.
  for (const auto& sender : {kStranger, std::string(64, 'e')}) {
    std::vector<RegistryFeedRecord> forged = {upd("ops", "beta", row(kPeer, InstanceStatus::Active, 99))};
    (void)host->ingest_feed(sender, forged, view_);
    EXPECT_EQ(host->rows_for_endpoint("beta").at(0).epoch, 5u);
  }

  // Rows and labels that speak for this node are never taken from another.
  std::vector<RegistryFeedRecord> impostor = {upd("ops", "mine", row(kSelf, InstanceStatus::Offline, 99)),
                                              {NodeLabelUpdate{"ops", kSelf, "fake", 99}}};
  EXPECT_EQ(host->ingest_feed(kPeer, impostor, view_).count, 2u);
  EXPECT_TRUE(host->rows_for_endpoint("mine").empty());

  // Dormant to Active on the peer is an activation; the same row again is stale.
  std::vector<RegistryFeedRecord> woke = {upd("ops", "beta", row(kPeer, InstanceStatus::Active, 6))};
  EXPECT_EQ(host->ingest_feed(kPeer, woke, view_).activated, std::vector<std::string>{"beta"});
  EXPECT_TRUE(host->ingest_feed(kPeer, woke, view_).activated.empty());

  // The file the command line reads holds the rows and the label.
  auto files = qel::net::registry::read_rows_dir(host->dir());
  ASSERT_EQ(files.count("ops"), 1u);
  EXPECT_EQ(files.at("ops").by_id.at("beta").at(0).status, InstanceStatus::Active);
  EXPECT_EQ(files.at("ops").node_labels.at(kPeer).label, "bravo");
  EXPECT_EQ(files.at("ops").node_labels.count(kSelf), 0u);
  // A restarted brain hydrates what was flushed.
  EXPECT_EQ(RegistryHost::open(kSelf)->rows_for_endpoint("beta").size(), 1u);
}

// A node withdraws its own row of an endpoint gone there: the row leaves at once. No
// other member withdraws it for that node, and a withdrawal older than the row held
// (the endpoint made again since) leaves the row standing.
TEST_F(RegistryHostTest, AWithdrawnRowLeavesOnlyByItsOwnNodesWordAndOnlyOverAnOlderRow) {
  const std::string other(64, 'c');
  view_.roster.record_member("ops", other, "c", "m-c", std::nullopt, "1", 1);
  auto host = RegistryHost::open(kSelf);
  std::vector<RegistryFeedRecord> held = {upd("ops", "beta", row(kPeer, InstanceStatus::Active, 5))};
  (void)host->ingest_feed(kPeer, held, view_);
  ASSERT_EQ(host->rows_for_endpoint("beta").size(), 1u);
  auto withdrawn = [](std::uint64_t epoch) {
    return std::vector<RegistryFeedRecord>{
        {RegistryUpdate{"ops", "beta", row(kPeer, InstanceStatus::Offline, epoch), true}}};
  };
  struct Case {
    const char* what;
    std::string sender;
    std::uint64_t epoch;
    bool stays;
  };
  for (const auto& c : {Case{"from another member", other, 9, true}, Case{"older than the row", kPeer, 4, true},
                        Case{"from the node itself", kPeer, 7, false}}) {
    SCOPED_TRACE(c.what);
    (void)host->ingest_feed(c.sender, withdrawn(c.epoch), view_);
    const auto rows = host->rows_for_endpoint("beta");
    EXPECT_EQ(rows.size(), c.stays ? 1u : 0u);
    if (c.stays && !rows.empty()) {
      EXPECT_EQ(rows.at(0).status, InstanceStatus::Active);
    }
  }
  auto files = qel::net::registry::read_rows_dir(host->dir());
  EXPECT_FALSE(files.count("ops") && files.at("ops").by_id.contains("beta"));
}

TEST_F(RegistryHostTest, TheAdvertisementDescribesEachLocalEndpointPerSubnetAndHealsVanishedOnes) {
  qel::store::SubnetRecord a, b;
  a.name = "ops";
  b.name = "lab";
  a.seed_hex = b.seed_hex = std::string(40, '1');
  ASSERT_TRUE(qel::store::subnet::save_store({{a, b}}));
  std::filesystem::create_directories(home_.perch("alpha"));
  ASSERT_TRUE(qel::store::info_json::write(home_.perch("alpha"), qel::store::InfoJson{}));

  auto host = RegistryHost::open(kSelf);
  auto advert = host->build_advert(home_.path() / "vunery");
  std::vector<std::string> rows;
  std::uint64_t last = 0;
  for (const auto& rec : advert)
    if (auto* u = std::get_if<RegistryUpdate>(&rec.v)) {
      rows.push_back(u->subnet + "/" + u->endpoint_id);
      EXPECT_EQ(u->instance.node, kSelf);
      EXPECT_GT(u->instance.epoch, last);  // each row a fresh, higher stamp
      last = u->instance.epoch;
    }
  EXPECT_EQ(rows, (std::vector<std::string>{"ops/alpha", "lab/alpha"}));
  // Stamps drawn for the whole tick at once: the counter is past every one of them.
  EXPECT_GE(qel::brain::feeds::read_epoch(qel::store::perch::epoch_path()), last);

  // An id another node already holds is not claimed in that subnet.
  std::vector<RegistryFeedRecord> theirs = {upd("ops", "omega", row(kPeer, InstanceStatus::Active, 1))};
  (void)host->ingest_feed(kPeer, theirs, view_);
  std::filesystem::create_directories(home_.perch("omega"));
  ASSERT_TRUE(qel::store::info_json::write(home_.perch("omega"), qel::store::InfoJson{}));
  std::filesystem::remove_all(home_.perch("alpha"));
  advert = host->build_advert(home_.path() / "vunery");
  rows.clear();
  for (const auto& rec : advert)
    if (auto* u = std::get_if<RegistryUpdate>(&rec.v))
      rows.push_back(u->subnet + "/" + u->endpoint_id + "/" + (u->instance.status == InstanceStatus::Offline ? "off" : "on") +
                     (u->withdrawn ? "/withdrawn" : ""));
  EXPECT_EQ(rows, (std::vector<std::string>{"lab/omega/on", "ops/alpha/off/withdrawn", "lab/alpha/off/withdrawn"}));
  // The next tick says of alpha only that it is withdrawn, under the same stamps, and
  // neither the rows nor the files this node lists from hold it.
  const auto withdrawn_then = advert;
  advert = host->build_advert(home_.path() / "vunery");
  const auto of_alpha = [](const std::vector<RegistryFeedRecord>& from) {
    std::vector<RegistryFeedRecord> out;
    for (const auto& rec : from)
      if (auto* u = std::get_if<RegistryUpdate>(&rec.v); u && u->endpoint_id == "alpha") out.push_back(rec);
    return out;
  };
  const auto alpha_then = of_alpha(withdrawn_then);
  EXPECT_EQ(of_alpha(advert), alpha_then);
  for (const std::string subnet : {"ops", "lab"}) {
    SCOPED_TRACE(subnet);
    auto snap = host->subnet_snapshot(subnet);
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->by_id.contains("alpha"));
    auto files = qel::net::registry::read_rows_dir(qel::net::registry::rows_dir());
    ASSERT_TRUE(files.contains(subnet));
    EXPECT_FALSE(files.at(subnet).by_id.contains("alpha"));
  }
  // A brain after this one carries the withdrawals on; made again, alpha has none.
  auto next = RegistryHost::open(kSelf);
  EXPECT_TRUE(next->rows_for_endpoint("alpha").empty());
  EXPECT_EQ(of_alpha(next->build_advert(home_.path() / "vunery")), alpha_then);
  std::filesystem::create_directories(home_.perch("alpha"));
  ASSERT_TRUE(qel::store::info_json::write(home_.perch("alpha"), qel::store::InfoJson{}));
  for (const auto& rec : next->build_advert(home_.path() / "vunery"))
    if (auto* u = std::get_if<RegistryUpdate>(&rec.v)) {
      EXPECT_FALSE(u->withdrawn) << u->endpoint_id;
    }
}

TEST_F(RegistryHostTest, AnotherNodeTakingUpAnEndpointPutsTheLiveLocalCopyToRestOncePerStream) {
  std::filesystem::create_directories(home_.perch("beta"));
  qel::store::InfoJson live;
  live.id = "beta";
  live.status = "online";
  live.pid = qel::store::PidValue{static_cast<std::uint32_t>(::getpid())};
  live.rest_state = "active";
  ASSERT_TRUE(qel::store::info_json::write(home_.perch("beta"), live));
  auto host = RegistryHost::open(kSelf);
  std::vector<RegistryFeedRecord> dormant = {upd("ops", "beta", row(kPeer, InstanceStatus::Dormant, 1))};
  std::vector<std::string> rechecked;
  EXPECT_EQ(qel::brain::feeds::apply_registry_batch(*host, kPeer, dormant, view_, rechecked), 1u);
  EXPECT_TRUE(rechecked.empty());

  std::vector<RegistryFeedRecord> woke = {upd("ops", "beta", row(kPeer, InstanceStatus::Active, 2))};
  (void)qel::brain::feeds::apply_registry_batch(*host, kPeer, woke, view_, rechecked);
  EXPECT_EQ(rechecked, std::vector<std::string>{"beta"});
  auto rest = qel::client::rest::read_state(home_.perch("beta"));
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->state, qel::client::rest::RestState::Dormant);
}

TEST_F(RegistryHostTest, SilentNodesAndAgedOfflineRowsLeaveAfterOneAgeButNoSooner) {
  auto host = RegistryHost::open(kSelf);
  const std::string kOther(64, 'c');
  view_.roster.record_member("ops", kOther, "c", "m-c", std::nullopt, "1", 1);
  std::vector<RegistryFeedRecord> peer = {upd("ops", "shared", row(kPeer, InstanceStatus::Active, 1)),
                                          upd("ops", "gone", row(kPeer, InstanceStatus::Dormant, 1))};
  std::vector<RegistryFeedRecord> other = {upd("ops", "shared", row(kOther, InstanceStatus::Active, 1)),
                                           upd("ops", "off", row(kOther, InstanceStatus::Offline, 1))};
  (void)host->ingest_feed(kPeer, peer, view_);
  const auto peer_heard = host->last_heard_ms();
  // The other node is heard clearly later than the peer.
  ASSERT_TRUE(qel::test::wait_until([&] { return qel::platform::clock::now_ms() > peer_heard + 50; },
                                    std::chrono::seconds(2)));
  (void)host->ingest_feed(kOther, other, view_);
  const auto other_heard = host->last_heard_ms();

  // Not yet an age old: nothing goes. Past it for the peer only: its rows go, leaving
  // the other node's row of a shared id in place.
  EXPECT_EQ(host->evict_silent(60'000, peer_heard + 30'000), 0u);
  // A node whose connection to this one stands is not silent, however long ago it was heard.
  EXPECT_EQ(host->evict_silent(60'000, other_heard + 60'000 - 10, {kPeer}), 0u);
  EXPECT_EQ(host->rows_for_endpoint("gone").size(), 1u);
  EXPECT_EQ(host->evict_silent(60'000, other_heard + 60'000 - 10), 2u);
  EXPECT_EQ(host->rows_for_endpoint("shared").size(), 1u);
  EXPECT_TRUE(host->rows_for_endpoint("gone").empty());

  // An Offline row's clock starts at the first pass that sees it.
  const std::uint64_t t0 = 1'000'000;
  EXPECT_EQ(host->evict_aged_offline(60'000, t0), 0u);
  EXPECT_EQ(host->evict_aged_offline(60'000, t0 + 60'000), 0u);
  EXPECT_EQ(host->evict_aged_offline(60'000, t0 + 60'001), 1u);
  EXPECT_TRUE(host->rows_for_endpoint("off").empty());
  EXPECT_EQ(qel::net::registry::read_rows_dir(host->dir()).at("ops").by_id.count("off"), 0u);
}

TEST_F(RegistryHostTest, TheRepairRequestDropsSupersededNodesOnceAndIsConsumed) {
  auto host = RegistryHost::open(kSelf);
  std::vector<RegistryFeedRecord> batch = {upd("ops", "beta", row(kPeer, InstanceStatus::Active, 1))};
  (void)host->ingest_feed(kPeer, batch, view_);
  const auto request = qel::net::registry::repair_evict_path(host->dir());

  struct Case {
    const char* text;
    std::size_t removed;
  };
  for (const auto& c : {Case{"not json", 0}, Case{"[]", 0}, Case{"[\"" "ffff\"]", 0}}) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(write_text(request, c.text));
    EXPECT_EQ(host->repair_evict(), c.removed);
    EXPECT_FALSE(std::filesystem::exists(request));  // consumed, even when it did not parse
  }
  EXPECT_EQ(host->repair_evict(), 0u);  // no request at all
  ASSERT_EQ(host->rows_for_endpoint("beta").size(), 1u);

  ASSERT_TRUE(write_text(request, "[\"" + kPeer + "\"]"));
  EXPECT_EQ(host->repair_evict(), 1u);
  EXPECT_TRUE(host->rows_for_endpoint("beta").empty());
  EXPECT_EQ(qel::net::registry::read_rows_dir(host->dir()).at("ops").by_id.count("beta"), 0u);
}

TEST_F(RegistryHostTest, AChangeThatFailsHalfWayIsNeverWritten) {
  auto host = RegistryHost::open(kSelf);
  std::vector<RegistryFeedRecord> first = {upd("ops", "beta", row(kPeer, InstanceStatus::Dormant, 1))};
  (void)host->ingest_feed(kPeer, first, view_);
  const auto file = host->dir() / "ops.json";
  const auto before = read_text(file);

  int calls = 0;
  host->set_probe([&](std::string_view) {
    if (++calls == 2) throw std::runtime_error("disk on fire");
  });
  std::vector<RegistryFeedRecord> batch = {upd("ops", "beta", row(kPeer, InstanceStatus::Active, 2)),
                                           upd("ops", "gamma", row(kPeer, InstanceStatus::Active, 2))};
  (void)host->ingest_feed(kPeer, batch, view_);
  EXPECT_TRUE(host->failed());
  EXPECT_EQ(read_text(file), before);

  // Later changes and flushes write nothing either.
  host->set_probe({});
  std::vector<RegistryFeedRecord> later = {upd("ops", "delta", row(kPeer, InstanceStatus::Active, 3))};
  (void)host->ingest_feed(kPeer, later, view_);
  host->flush();
  EXPECT_EQ(read_text(file), before);
  EXPECT_TRUE(host->rows_for_endpoint("delta").empty());
}

TEST_F(RegistryHostTest, ARowNamesTheEightNewestProjectsOutsideTheStateHome) {
  qel::store::SubnetRecord ops;
  ops.name = "ops";
  ops.seed_hex = std::string(40, '1');
  ASSERT_TRUE(qel::store::subnet::save_store({{ops}}));
  std::filesystem::create_directories(home_.perch("alpha"));
  ASSERT_TRUE(qel::store::info_json::write(home_.perch("alpha"), qel::store::InfoJson{}));
  qel::test::TempDir work("qel-proj");
  auto log = [&](const std::filesystem::path& cwd, int n) {
    std::filesystem::create_directories(cwd);
    qel::store::SessionEntry e;
    e.ts = std::to_string(n);
    e.session_id = "s" + std::to_string(n);
    e.cwd = cwd.string();
    ASSERT_TRUE(qel::store::sessions_log::append(home_.perch("alpha"), e));
  };
  for (int i = 0; i < 10; ++i) log(work.path() / ("proj" + std::to_string(i)), i);
  log(work.path() / "proj9", 10);        // a repeat counts once
  log(home_.path() / "inside", 11);      // beneath the state home: never a project
  log(home_.path(), 12);                 // the home itself neither

  auto advert = RegistryHost::open(kSelf)->build_advert(home_.path() / "vunery");
  ASSERT_FALSE(advert.empty());
  const auto& row = std::get<RegistryUpdate>(advert[0].v).instance;
  std::vector<std::string> want;
  for (int i = 9; i >= 2; --i) want.push_back(qel::store::project::identify_dir_key(work.path() / ("proj" + std::to_string(i))));
  EXPECT_EQ(row.recent_projects, want);
}

// A live agent's row says harness-only only while a harness qel neither hosts nor
// controls runs it: one created and not yet started is not, else a peer that heard of
// it then would refuse to attach once this node hosts its session.
TEST_F(RegistryHostTest, ALiveAgentIsHarnessOnlyOnlyWhileAHarnessRunsIt) {
  struct Case {
    const char* name;
    const char* status;
    std::optional<bool> controllable;
    bool hosted;
    bool harness_only;
  };
  const Case cases[] = {
      {"created", "unbound", std::nullopt, false, false},
      {"harness", "online", std::nullopt, false, true},
      {"linked", "online", true, false, false},
      {"hosted", "online", std::nullopt, true, false},
      {"hosted-unbound", "unbound", std::nullopt, true, false},
  };
  std::set<std::string> hosted;
  for (const auto& c : cases) {
    std::filesystem::create_directories(home_.perch(c.name));
    qel::store::InfoJson info;
    info.state = "live_agent";
    info.status = c.status;
    info.controllable = c.controllable;
    ASSERT_TRUE(qel::store::info_json::write(home_.perch(c.name), info));
    if (c.hosted) hosted.insert(c.name);
  }
  std::map<std::string, bool> got;
  for (const auto& rec : RegistryHost::open(kSelf)->build_advert(home_.path() / "vunery", hosted))
    if (auto* u = std::get_if<RegistryUpdate>(&rec.v)) got[u->endpoint_id] = u->instance.harness_only;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(got.contains(c.name));
    EXPECT_EQ(got[c.name], c.harness_only);
  }
}

// A fork made from another node has run no session here yet: its row names the
// projects its copied context gives it, as this node's own listing does, and a
// session's projects still come first once it runs.
TEST_F(RegistryHostTest, AnEndpointWithNoSessionYetAdvertisesTheProjectsItsIndexEntryNames) {
  std::filesystem::create_directories(home_.perch("fork"));
  ASSERT_TRUE(qel::store::info_json::write(home_.perch("fork"), qel::store::InfoJson{}));
  auto advertised = [&] {
    auto advert = RegistryHost::open(kSelf)->build_advert(home_.path() / "vunery");
    for (const auto& rec : advert)
      if (auto* u = std::get_if<RegistryUpdate>(&rec.v); u && u->endpoint_id == "fork") return u->instance.recent_projects;
    return std::vector<std::string>{{"<no row>"}};
  };
  EXPECT_TRUE(advertised().empty());  // no index, no session: nothing to say

  qel::store::ProjectIndex index;
  qel::store::EndpointProject entry;
  entry.project_id = "p-api";
  entry.display = "api";
  entry.source = "context-recency";
  entry.refs = {{"p-api", "", "p-api", std::string("context-recency")},
                {"p-web", "", "p-web", std::string("context-recency")}};
  index.endpoints["fork"] = entry;
  ASSERT_TRUE(qel::store::project_index::save(qel::store::project_index::path(), index));
  EXPECT_EQ(advertised(), (std::vector<std::string>{"p-api", "p-web"}));

  qel::test::TempDir work("qel-proj");
  std::filesystem::create_directories(work.path() / "run");
  qel::store::SessionEntry e;
  e.ts = "1";
  e.session_id = "s1";
  e.cwd = (work.path() / "run").string();
  ASSERT_TRUE(qel::store::sessions_log::append(home_.perch("fork"), e));
  EXPECT_EQ(advertised(),
            std::vector<std::string>{qel::store::project::identify_dir_key(work.path() / "run")});
}


// The indexed view answers as the roster walk does.
TEST_F(RegistryHostTest, TheIndexedMembershipViewAnswersAsTheRosterWalk) {
  view_.roster.record_member("lab", kPeer, "b", "m-b", std::nullopt, "1", 1);
  MembershipView indexed = view_;
  indexed.index();
  for (const auto& subnet : {"ops", "lab", "dev"})
    for (const auto& node : {kPeer, kStranger, kSelf, std::string(64, 'e')})
      EXPECT_EQ(indexed.member(subnet, node), view_.member(subnet, node)) << subnet << " " << node;
  EXPECT_TRUE(indexed.member("ops", kPeer));
  EXPECT_FALSE(indexed.member("ops", kStranger));  // tombstoned
  EXPECT_FALSE(indexed.member("lab", kPeer));      // not a subnet of this node
}

// Merges within the flush gap write once; what waits is written once the gap passed.
TEST_F(RegistryHostTest, MergesWithinTheFlushGapWriteOnceAndTheRestAfterTheGap) {
  std::uint64_t now = 1000000;
  std::vector<std::string> writes;
  RegistryHost::Seams seams;
  seams.now_ms = [&] { return now; };
  std::uint64_t epoch = 0;
  seams.next_stamp = [&]() -> std::optional<std::uint64_t> { return ++epoch; };
  seams.write = [&](const std::filesystem::path& p, std::string_view bytes) {
    if (p.extension() == ".json") writes.emplace_back(bytes);
  };
  auto host = RegistryHost::detached(kSelf, "alpha", "m-a", seams);
  auto merge = [&](std::uint64_t e) {
    std::vector<RegistryFeedRecord> b = {upd("ops", "beta", row(kPeer, InstanceStatus::Dormant, e))};
    (void)host->ingest_feed(kPeer, b, view_);
  };

  merge(1);  // no gap set: every merge writes
  merge(2);
  EXPECT_EQ(writes.size(), 2u);

  host->set_flush_gap(std::chrono::seconds(1));
  now += 2000;
  merge(3);
  merge(4);
  now += 500;
  merge(5);
  host->flush_pending();  // still within the gap
  EXPECT_EQ(writes.size(), 3u);
  now += 600;
  host->flush_pending();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_NE(writes.back().find("\"epoch\": 5"), std::string::npos) << writes.back();
  host->flush_pending();  // nothing waits any more
  EXPECT_EQ(writes.size(), 4u);
  // The memory never waits: reads see every merge at once.
  EXPECT_EQ(host->rows_for_endpoint("beta").at(0).epoch, 5u);
}

// A flush that has read who is a member meets a leave or a prune of the command line
// before it writes: the command's change to the files either waits for the flush or,
// when it gets in, is not written over. The subnet left and the rows pruned stay gone
// from the files, and go from memory at the next flush; a merge believed on the view
// read before the change brings them back neither.
TEST_F(RegistryHostTest, AFlushMeetingALeaveOrAPruneBringsBackNeitherTheSubnetNorTheRows) {
  namespace fs = std::filesystem;
  const std::string kGone(64, 'c');
  struct Case {
    const char* what;
    bool leave;  // else prune kGone
  };
  for (const auto& c : {Case{"leave lab", true}, Case{"prune", false}}) {
    SCOPED_TRACE(c.what);
    qel::store::SubnetRecord ops, lab;
    ops.name = "ops";
    lab.name = "lab";
    ops.seed_hex = lab.seed_hex = std::string(40, '1');
    ASSERT_TRUE(qel::store::subnet::save_store({{ops, lab}}));
    qel::store::RosterStore roster;
    for (const char* s : {"ops", "lab"})
      for (const auto& n : {kPeer, kGone}) roster.record_member(s, n, "x", "m", std::nullopt, "1", 1);
    ASSERT_TRUE(qel::store::roster::save(roster));
    std::error_code ec;
    fs::remove_all(qel::net::registry::rows_dir(), ec);

    auto host = RegistryHost::open(kSelf);
    auto before = qel::brain::feeds::load_membership_view();
    before.index();
    auto feed = [&](const std::string& node, std::uint64_t epoch) {
      std::vector<RegistryFeedRecord> b = {upd("ops", node == kPeer ? "beta" : "gamma", row(node, InstanceStatus::Active, epoch)),
                                           upd("lab", node == kPeer ? "beta" : "gamma", row(node, InstanceStatus::Active, epoch))};
      (void)host->ingest_feed(node, b, before);
    };
    feed(kPeer, 1);
    feed(kGone, 1);
    const auto dir = host->dir();
    ASSERT_TRUE(fs::exists(dir / "lab.json"));

    // What the command line does to the files; done inside the flush's window when the
    // files' lock lets it in, else once the flush let go, as a waiting command would.
    auto change_files = [&] {
      if (c.leave) {
        fs::remove(dir / "lab.json", ec);
        return;
      }
      for (auto& [name, reg] : qel::net::registry::read_rows_dir(dir)) {
        for (auto& [_, list] : reg.by_id) std::erase_if(list, [&](const Instance& r) { return r.node == kGone; });
        ASSERT_TRUE(qel::net::registry::write_atomic(qel::net::registry::subnet_file(dir, name),
                                                     qel::wire::write_roster_snapshot(reg.snapshot())));
      }
    };
    bool armed = true, waited = false;
    host->set_probe([&](std::string_view where) {
      if (!armed || where != "evict") return;
      armed = false;
      if (c.leave) {
        ASSERT_TRUE(qel::store::subnet::save_store({{ops}}));
        ASSERT_TRUE(qel::store::roster::modify([](qel::store::RosterStore& r) {
          std::erase_if(r.members, [](const qel::store::RosterEntry& m) { return m.subnet == "lab"; });
          return true;
        }));
      } else {
        ASSERT_TRUE(qel::store::roster::modify([&](qel::store::RosterStore& r) {
          for (const char* s : {"ops", "lab"}) r.tombstone(s, kGone, "2");
          return true;
        }));
      }
      auto lock = qel::platform::FileLock::try_acquire(qel::store::update_lock_path(dir),
                                                       qel::platform::FileLock::Mode::Exclusive);
      if (lock) change_files();
      else waited = true;
    });
    host->flush();
    EXPECT_FALSE(armed) << "the flush reached its window";
    host->set_probe({});
    if (waited) change_files();

    auto gone_from = [&](const std::map<std::string, qel::net::registry::SubnetRegistry>& regs) {
      for (const auto& [name, reg] : regs) {
        if (c.leave && name == "lab") return false;
        for (const auto& [_, list] : reg.by_id)
          for (const auto& r : list)
            if (!c.leave && r.node == kGone) return false;
      }
      return true;
    };
    EXPECT_TRUE(gone_from(qel::net::registry::read_rows_dir(dir))) << "after the flush in the window";
    host->flush();
    EXPECT_TRUE(gone_from(qel::net::registry::read_rows_dir(dir))) << "after the next flush";
    feed(kPeer, 2);
    feed(kGone, 2);
    EXPECT_TRUE(gone_from(qel::net::registry::read_rows_dir(dir))) << "after merges on the old view";
    if (c.leave) {
      EXPECT_FALSE(host->subnet_snapshot("lab"));
      EXPECT_EQ(host->subnet_snapshot("ops")->by_id.size(), 2u);
    } else {
      for (const auto& r : host->rows_for_endpoint("gamma")) EXPECT_NE(r.node, kGone);
      EXPECT_EQ(host->rows_for_endpoint("beta").size(), 2u);
    }
  }
}

}  // namespace registry_host_test
}  // namespace

namespace {
namespace registry_host_bounds_test {

using qel::brain::feeds::RegistryHost;
using qel::wire::Instance;
using qel::wire::InstanceStatus;
using qel::wire::RegistryFeedRecord;
using qel::wire::RegistryUpdate;
using registry_host_test::kPeer;
using registry_host_test::kSelf;
using registry_host_test::row;
using registry_host_test::upd;

// A peer of an older build may advertise rows as large as it likes; 64 KiB each here.
Instance large_row(std::uint64_t epoch) {
  Instance i = row(kPeer, InstanceStatus::Dormant, epoch);
  i.resources = std::string(65536, 'r');
  return i;
}

std::vector<RegistryFeedRecord> large_rows(std::size_t from, std::size_t to, std::uint64_t epoch) {
  std::vector<RegistryFeedRecord> b;
  for (std::size_t n = from; n < to; ++n) b.push_back(upd("ops", "e" + std::to_string(1000 + n), large_row(epoch)));
  return b;
}

class RegistryHostBounds : public registry_host_test::RegistryHostTest {
 protected:
  void SetUp() override {
    RegistryHostTest::SetUp();
    seams_.now_ms = [] { return std::uint64_t{1000000}; };
    seams_.next_stamp = [this]() -> std::optional<std::uint64_t> { return ++epoch_; };
    seams_.write = [this](const std::filesystem::path& p, std::string_view bytes) {
      if (p.extension() == ".json") last_ = std::string(bytes);
    };
  }
  std::size_t held() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < 400; ++i) n += host_->rows_for_endpoint("e" + std::to_string(1000 + i)).size();
    return n;
  }
  RegistryHost::Seams seams_;
  std::uint64_t epoch_ = 0;
  std::string last_;
  std::shared_ptr<RegistryHost> host_;
};

// What a peer's rows would take past the bound is refused and said once; what was held
// stays, rows that fit go on being renewed, and nothing written is past the bound.
TEST_F(RegistryHostBounds, APeersRowsPastTheSnapshotsBoundAreRefusedAndWhatIsHeldStays) {
  host_ = RegistryHost::detached(kSelf, "alpha", "m-a", seams_);
  auto first = large_rows(0, 200, 5);
  (void)host_->ingest_feed(kPeer, first, view_);
  ASSERT_EQ(held(), 200u);

  testing::internal::CaptureStderr();
  auto more = large_rows(0, 400, 6);  // the 200 held, newer, and 200 more
  (void)host_->ingest_feed(kPeer, more, view_);
  auto again = large_rows(0, 400, 7);
  (void)host_->ingest_feed(kPeer, again, view_);
  const std::string said = testing::internal::GetCapturedStderr();

  const std::size_t kept = held();
  EXPECT_GE(kept, 200u);
  EXPECT_LT(kept, 400u);
  EXPECT_EQ(host_->rows_for_endpoint("e1000").at(0).epoch, 7u);  // the held ones renewed
  EXPECT_TRUE(host_->rows_for_endpoint("e1399").empty());
  EXPECT_LE(last_.size(), qel::net::registry::kSnapshotMax);
  auto written = qel::wire::read_subnet_registry(last_);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->by_id.size(), kept);
  // One line for the two merges that did not fit, naming the subnet, the peer and the bound.
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_EQ(said.rfind("REGISTRY_FULL:ops: " + std::to_string(400 - kept) + " row(s) and label(s) from " + kPeer +
                           " not taken: the registry of subnet 'ops' holds about ",
                       0),
            0u)
      << said;
  EXPECT_NE(said.find("at its bound of 16777216 bytes; the rows it holds stay as they are"), std::string::npos);

  // Room made by the peer's own rows growing smaller is taken by the rest.
  std::vector<RegistryFeedRecord> small;
  for (std::size_t n = 0; n < 400; ++n)
    small.push_back(upd("ops", "e" + std::to_string(1000 + n), row(kPeer, InstanceStatus::Dormant, 8)));
  (void)host_->ingest_feed(kPeer, small, view_);
  EXPECT_EQ(held(), 400u);
}

// Room that an eviction frees is taken again: what a merge leaves of the room is not
// kept past a change that did not go through it.
TEST_F(RegistryHostBounds, RoomAnEvictionFreesIsTakenAgain) {
  host_ = RegistryHost::detached(kSelf, "alpha", "m-a", seams_);
  auto rows = large_rows(0, 300, 5);
  (void)host_->ingest_feed(kPeer, rows, view_);
  const std::size_t full = held();
  ASSERT_LT(full, 300u);
  EXPECT_EQ(host_->evict_silent(10, 1000000 + 100), full);
  EXPECT_EQ(held(), 0u);
  testing::internal::CaptureStderr();
  auto again = large_rows(100, 400, 6);
  (void)host_->ingest_feed(kPeer, again, view_);
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(held(), full);
  EXPECT_FALSE(host_->rows_for_endpoint("e1100").empty());
}

// This node's own rows meet the same bound in the registry tick, and a description
// past the one a node advertises leaves the row without it.
TEST_F(RegistryHostBounds, ThisNodesRowsKeepTheBoundAndALongDescriptionIsLeftOut) {
  host_ = RegistryHost::detached(kSelf, "alpha", "m-a", seams_);
  auto theirs = large_rows(0, 250, 5);
  (void)host_->ingest_feed(kPeer, theirs, view_);
  qel::store::SubnetRecord ops;
  ops.name = "ops";
  std::vector<RegistryHost::LocalEndpoint> local(2);
  local[0].name = "mine";
  local[0].info = qel::store::InfoJson{};
  local[0].info->resources = std::string(qel::net::registry::kDescriptionMax + 1, 'x');
  local[1].name = "exact";
  local[1].info = qel::store::InfoJson{};
  local[1].info->resources = std::string(qel::net::registry::kDescriptionMax, 'y');

  testing::internal::CaptureStderr();
  auto advert = host_->advertise(local, {ops}, {}, std::nullopt, {});
  std::string said = testing::internal::GetCapturedStderr();
  std::map<std::string, std::optional<std::string>> described;
  for (const auto& rec : advert)
    if (auto* u = std::get_if<RegistryUpdate>(&rec.v)) described[u->endpoint_id] = u->instance.resources;
  ASSERT_EQ(described.size(), 2u) << said;
  EXPECT_FALSE(described.at("mine"));
  EXPECT_EQ(described.at("exact"), local[1].info->resources);
  EXPECT_NE(said.find("REGISTRY_DESCRIPTION_LEFT_OUT:mine: its description is 4097 bytes, past the 4096"),
            std::string::npos)
      << said;

  // The peer fills the subnet: a new endpoint of this node is not advertised, and said
  // so once; the ones held go on.
  // Large rows, then ordinary ones to the last gap smaller than the new row.
  auto rest = large_rows(250, 400, 6);
  for (std::size_t n = 400; n < 2000; ++n)
    rest.push_back(upd("ops", "e" + std::to_string(1000 + n), row(kPeer, InstanceStatus::Dormant, 6)));
  (void)host_->ingest_feed(kPeer, rest, view_);
  local.push_back({});
  local.back().name = "late-endpoint-with-a-longer-name";
  testing::internal::CaptureStderr();
  advert = host_->advertise(local, {ops}, {}, std::nullopt, {});
  (void)host_->advertise(local, {ops}, {}, std::nullopt, {});
  said = testing::internal::GetCapturedStderr();
  described.clear();
  for (const auto& rec : advert)
    if (auto* u = std::get_if<RegistryUpdate>(&rec.v)) described[u->endpoint_id] = u->instance.resources;
  EXPECT_EQ(described.count("late-endpoint-with-a-longer-name"), 0u);
  EXPECT_EQ(described.count("exact"), 1u);
  EXPECT_TRUE(host_->rows_for_endpoint("late-endpoint-with-a-longer-name").empty());
  EXPECT_EQ(said.find("REGISTRY_FULL:ops: endpoint late-endpoint-with-a-longer-name is not advertised: the registry "
                      "of subnet 'ops' holds about "),
            0u)
      << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_LE(last_.size(), qel::net::registry::kSnapshotMax);
}

}  // namespace registry_host_bounds_test
}  // namespace
