// A subnet whose registry outgrows what a state file used to hold, machines in network
// namespaces of their own: 7,500 endpoints on B are listed and reached from A; a
// description longer than an endpoint holds is refused in words with nothing kept, one
// at the bound crosses whole; a new endpoint where the subnet's registry has no room
// left is refused with nothing made, and a snapshot past the bound is said in words by
// the commands that read it.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>

#include "e2e/mesh/netns/lab_listing.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "net/registry/registry_bounds.hpp"
#include "store/perch/info_json.hpp"
#include "wire/files/roster_snapshot.hpp"
#include "wire/mesh/feed_records.hpp"

namespace large_registry_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using qel::e2e::Ran;

class LargeRegistryNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  std::string at_b(const std::string& id) const { return id + "@" + b_.id.substr(0, 12); }

  // The endpoints of B in lab that `n`'s listing shows.
  std::set<std::string> listed_of_b(const Node& n, const std::vector<std::string>& more = {}) {
    std::set<std::string> out;
    for (const auto& [id, _] : qel::e2e::lab_listing_of(n, b_.id, more)) out.insert(id);
    return out;
  }

  // `count` endpoints on B made as `endpoint create` leaves beta, each under its own id
  // and with a description of a usual length: some 590 bytes of registry row each.
  std::vector<std::string> endpoints_on_b_like_beta(std::size_t count) {
    std::ifstream in(b_.endpoint_dir("beta") / "info.json");
    auto beta = nlohmann::json::parse(in, nullptr, false);
    EXPECT_TRUE(beta.is_object());
    std::vector<std::string> ids;
    for (std::size_t n = 0; n < count; ++n) {
      auto id = "fleet-" + std::to_string(10000 + n);
      auto rec = beta;
      rec["id"] = id;
      rec["resources"] = "Builds and tests the payments service of " + id +
                         "; answers questions about its CI runs, its deploys and the alerts of its last week on call, and keeps "
                         "its runbooks.";
      std::filesystem::create_directories(b_.endpoint_dir(id));
      std::ofstream(b_.endpoint_dir(id) / "info.json") << rec.dump();
      ids.push_back(std::move(id));
    }
    return ids;
  }

  // A's send to `id` on B arrives in its spool there.
  void a_reaches(const std::string& id) {
    auto sent = run(a_, {"send", at_b(id)}, "hello " + id + "\n");
    EXPECT_EQ(sent.code, 0) << id << "\n" << sent.err << said();
    EXPECT_TRUE(has(sent.out + sent.err, "SENT(WAN):" + id + "@")) << sent.err;
    EXPECT_TRUE(has(sent.out + sent.err, " (spooled)\n")) << sent.err;
    auto spooled = qel::store::spool::list_undelivered(b_.endpoint_dir(id));
    ASSERT_TRUE(spooled) << id;
    ASSERT_EQ(spooled->size(), 1u) << id;
    EXPECT_TRUE(has(spooled->front().body, ">hello " + id + "</EVENT>")) << spooled->front().body;
  }

  std::filesystem::path b_registry() const { return identity(b_) / "registry" / "lab.json"; }
};

// 7,500 ordinary endpoints make the snapshot pass the 4 MiB a state file used to hold:
// A still lists every one, counts them on B, and reaches the last as the first.
TEST_F(LargeRegistryNetns, SevenThousandFiveHundredEndpointsOnBAreListedAndReachedFromA) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  auto ids = endpoints_on_b_like_beta(7500);
  ids.push_back("beta");
  const std::set<std::string> all(ids.begin(), ids.end());
  std::set<std::string> seen;
  EXPECT_TRUE(eventually([&] { return (seen = listed_of_b(a_)) == all; }, 300s, 1s))
      << seen.size() << " of " << all.size() << " listed" << said();
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(identity(a_) / "registry" / "lab.json", ec), std::size_t{4} << 20);
  EXPECT_GT(std::filesystem::file_size(b_registry(), ec), std::size_t{4} << 20);
  EXPECT_EQ(listed_of_b(b_), all) << said();
  // None of them runs a session: each is counted, none live.
  const std::string counted = "[0/" + std::to_string(all.size()) + "]";
  EXPECT_TRUE(has(b_row(a_), counted)) << b_row(a_) << said();
  for (const std::string id : {"fleet-10000", "fleet-17499"}) ASSERT_NO_FATAL_FAILURE(a_reaches(id));
}

// The issue's 131,000 letters in each of 33 descriptions: every one refused in words,
// the description held before kept whole; one of exactly the bound reaches A whole.
TEST_F(LargeRegistryNetns, ADescriptionPastTheBoundIsRefusedInWordsAndOneAtItReachesAWhole) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  const std::string at_bound(qel::net::registry::kDescriptionMax, 'd');
  const std::string past(131000, 'p');
  std::vector<std::string> ids{"beta"};
  for (int n = 1; n <= 32; ++n) {
    ids.push_back("long-" + std::to_string(n));
    ASSERT_EQ(run(b_, {"endpoint", "create", ids.back()}).code, 0) << said();
  }
  for (const auto& id : ids) {
    ASSERT_EQ(run(b_, {"endpoint", "description", "set", "--id", id, "before " + id}).code, 0) << said();
    auto refused = run(b_, {"endpoint", "description", "set", "--id", id, past});
    EXPECT_EQ(refused.code, 1) << id;
    EXPECT_TRUE(has(refused.err, "DESCRIPTION_TOO_LONG:" + id +
                                     ": the description is 131000 bytes, past the 4096 bytes an endpoint's "
                                     "description holds — nothing was changed; shorten it and try again\n"))
        << id << "\n" << refused.err.substr(0, 400);
    auto kept = qel::store::info_json::read(b_.endpoint_dir(id));
    ASSERT_TRUE(kept) << id;
    EXPECT_TRUE(kept->resources == "before " + id) << id << ": " << kept->resources.value_or("none").substr(0, 80);
  }
  ASSERT_EQ(run(b_, {"endpoint", "description", "set", "--id", "long-32", at_bound}).code, 0) << said();
  const std::set<std::string> all(ids.begin(), ids.end());
  EXPECT_TRUE(eventually([&] { return listed_of_b(a_) == all; }, 120s, 500ms)) << said();
  EXPECT_TRUE(eventually([&] { return has(run(a_, {"--json", "endpoint", "list", "--detail"}).out, at_bound); },
                         120s, 500ms))
      << said();
  EXPECT_TRUE(has(run(a_, {"--json", "endpoint", "list", "--detail"}).out, "before long-1"));
  ASSERT_NO_FATAL_FAILURE(a_reaches("long-32"));
}

// A registry with no room left for one more row: `endpoint create` says so and makes
// nothing. A snapshot past the bound is said by the commands that read it, not taken
// for a subnet with no endpoints.
TEST_F(LargeRegistryNetns, ACreateWithoutRoomAndASnapshotPastTheBoundAreSaidInWords) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_EQ(run(b_, {"node", "stop"}).code, 0) << said();
  // Rows of a third node up to the last few hundred bytes of the bound.
  qel::wire::RosterSnapshot full;
  {
    std::ifstream in(b_registry());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto held = qel::wire::read_subnet_registry(text);
    ASSERT_TRUE(held) << text;
    full = std::move(*held);
  }
  qel::wire::Instance r;
  r.node = std::string(64, 'c');
  r.epoch = 1;
  r.resources = std::string(4000, 'r');
  auto reg = qel::net::registry::SubnetRegistry::from_snapshot(full);
  for (int n = 0; qel::net::registry::snapshot_bytes(reg) + qel::net::registry::kNewRowRoom <=
                  qel::net::registry::kSnapshotMax;
       ++n) {
    if (qel::net::registry::snapshot_bytes(reg) + 10000 > qel::net::registry::kSnapshotMax) r.resources.reset();
    reg.by_id["far-" + std::to_string(n)].push_back(r);
  }
  const auto text = qel::wire::write_roster_snapshot(reg.snapshot());
  ASSERT_LE(text.size(), qel::net::registry::kSnapshotMax);
  { std::ofstream(b_registry(), std::ios::trunc) << text; }

  auto created = run(b_, {"endpoint", "create", "gamma"});
  EXPECT_EQ(created.code, 1) << said();
  EXPECT_TRUE(has(created.err, "ENDPOINT_RUN_REGISTRY_FULL:gamma: the registry of subnet 'lab' holds about ")) << created.err;
  EXPECT_TRUE(has(created.err, "more would pass its bound of 16777216 bytes — nothing was created; purge the endpoints"))
      << created.err;
  EXPECT_FALSE(std::filesystem::exists(b_.endpoint_dir("gamma")));
  // What it holds is all listed.
  EXPECT_TRUE(listed_of_b(b_).contains("beta")) << said();

  // One byte past the bound: each reading command says so in its words.
  { std::ofstream(b_registry(), std::ios::trunc) << "{" << std::string(qel::net::registry::kSnapshotMax, ' ') << "}"; }
  const std::string words = "REGISTRY_SNAPSHOT_TOO_LARGE:lab: " + b_registry().string() +
                            " is 16777218 bytes, past the 16777216 bytes a subnet's registry snapshot holds; not read";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"endpoint", "list"},
                                             {"subnet", "status", "lab", "--nodes"}, {"send", "far-1"}}) {
    auto said_here = run(b_, args, "hello\n");
    EXPECT_TRUE(has(said_here.err, words)) << args.front() << "\n" << said_here.err;
  }
}

// Near the bound, with both daemons up: 20 endpoints made 4 at a time on B, then each
// described 4 at a time. Whatever B told made is what A lists; what B refused is said
// in words, with nothing of it kept. The snapshot file lags the rows B's registry holds,
// so only the registry itself can tell.
TEST_F(LargeRegistryNetns, EndpointsMadeAndDescribedAtOnceNearTheBoundAreListedOrRefusedInWords) {
  ASSERT_NO_FATAL_FAILURE(pair_over_link());
  ASSERT_EQ(run(b_, {"node", "stop"}).code, 0) << said();
  auto reg = [&] {
    std::ifstream in(b_registry());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto held = qel::wire::read_subnet_registry(text);
    EXPECT_TRUE(held) << text;
    return qel::net::registry::SubnetRegistry::from_snapshot(held ? std::move(*held) : qel::wire::RosterSnapshot{});
  }();
  // A third node's rows up to room for the file's check and some ten rows more.
  qel::wire::Instance r;
  r.node = std::string(64, 'c');
  r.epoch = 1;
  r.resources = std::string(4000, 'r');
  const std::size_t left = qel::net::registry::kNewRowRoom + 8000;
  for (int n = 0; qel::net::registry::snapshot_bytes(reg) + left <= qel::net::registry::kSnapshotMax; ++n) {
    if (qel::net::registry::snapshot_bytes(reg) + left + 10000 > qel::net::registry::kSnapshotMax)
      r.resources.reset();
    reg.by_id["far-" + std::to_string(n)].push_back(r);
  }
  { std::ofstream(b_registry(), std::ios::trunc) << qel::wire::write_roster_snapshot(reg.snapshot()); }
  ASSERT_EQ(run(b_, {"node", "start"}).code, 0) << said();

  const auto four_at_a_time = [&](const std::vector<std::vector<std::string>>& commands) {
    return qel::e2e::four_at_a_time(commands, [&](const std::vector<std::string>& c) { return run(b_, c); });
  };
  std::vector<std::vector<std::string>> creates;
  for (int n = 0; n < 20; ++n) creates.push_back({"endpoint", "create", "near-" + std::to_string(n)});
  const auto created = four_at_a_time(creates);
  std::set<std::string> made{"beta"};
  std::size_t refused = 0;
  for (std::size_t n = 0; n < created.size(); ++n) {
    const std::string id = creates[n].back();
    const auto& c = created[n];
    if (c.code == 0) {
      EXPECT_TRUE(has(c.out + c.err, "ENDPOINT_CREATED:" + id + " ")) << c.out << c.err;
      made.insert(id);
      continue;
    }
    ++refused;
    EXPECT_EQ(c.code, 1) << id << "\n" << c.out << c.err;
    EXPECT_TRUE(has(c.err, "ENDPOINT_RUN_REGISTRY_FULL:" + id + ": the registry of subnet 'lab' holds about "))
        << c.err;
    EXPECT_TRUE(has(c.err, " — nothing was created; purge the endpoints")) << c.err;
    EXPECT_FALSE(std::filesystem::exists(b_.endpoint_dir(id))) << id;
  }
  EXPECT_GT(refused, 0u) << "the bound was never reached" << said();
  EXPECT_GT(made.size(), 1u) << "no room was left at all" << said();
  std::set<std::string> listed;
  EXPECT_TRUE(eventually([&] { return (listed = listed_of_b(a_)) == made; }, 120s, 1s))
      << listed.size() << " of " << made.size() << " listed" << said();

  // Each made one described at once: set and shown on A, or refused and kept as it was.
  std::vector<std::vector<std::string>> describes;
  for (const auto& id : made)
    if (id != "beta")
      describes.push_back({"endpoint", "description", "set", "--id", id, "desc " + id + " " + std::string(900, 'd')});
  const auto described = four_at_a_time(describes);
  std::vector<std::string> shown;
  for (std::size_t n = 0; n < described.size(); ++n) {
    const std::string& id = describes[n][4];
    const auto& d = described[n];
    if (d.code == 0) {
      EXPECT_TRUE(has(d.out + d.err, "DESCRIPTION_SET:" + id + ": ")) << d.out << d.err;
      shown.push_back(describes[n].back());
      continue;
    }
    EXPECT_TRUE(has(d.err, "DESCRIPTION_FAIL:" + id + ": the registry of subnet 'lab' holds about ")) << d.err;
    EXPECT_TRUE(has(d.err, " — nothing was changed;")) << d.err;
    auto kept = qel::store::info_json::read(b_.endpoint_dir(id));
    ASSERT_TRUE(kept) << id;
    EXPECT_FALSE(kept->resources) << id;
  }
  std::string detail;
  EXPECT_TRUE(eventually(
      [&] {
        detail = run(a_, {"--json", "endpoint", "list", "--detail"}).out;
        return std::all_of(shown.begin(), shown.end(), [&](const std::string& t) { return has(detail, t); });
      },
      120s, 1s))
      << said();
}

}  // namespace large_registry_test
