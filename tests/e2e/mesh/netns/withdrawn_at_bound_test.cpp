// Three members in network namespaces of their own, B's registry of lab at its bound
// with endpoints of full-length descriptions and A behind a link that takes seconds for
// each of B's advertisements, so that B's ticks replace one another while one goes: the
// endpoints B purges one after another leave A's listing, and of those B then makes and
// describes four at a time, each told described is listed on A with its description.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "e2e/mesh/netns/lab_listing.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"
#include "net/registry/registry_bounds.hpp"
#include "wire/files/roster_snapshot.hpp"
#include "wire/mesh/feed_records.hpp"

namespace withdrawn_at_bound_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using qel::e2e::Ran;

class WithdrawnAtBound : public qel::e2e::ThreeMachinesNetns {
 protected:
  // The endpoints of B in lab that `n` lists, with the descriptions it shows.
  std::map<std::string, std::string> listed_of_b(const Node& n) {
    return qel::e2e::lab_listing_of(n, b_.id, {"--detail"});
  }
  std::vector<Ran> four_at_a_time(const std::vector<std::vector<std::string>>& commands) {
    return qel::e2e::four_at_a_time(commands, [&](const std::vector<std::string>& c) { return run(b_, c); });
  }

  // `count` endpoints on B from `first` on, made as `endpoint create` leaves beta, each
  // with a description of the full length an endpoint holds.
  void endpoints_on_b(std::size_t first, std::size_t count) {
    std::ifstream in(b_.endpoint_dir("beta") / "info.json");
    auto beta = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(beta.is_object());
    for (std::size_t n = first; n < first + count; ++n) {
      auto id = "c" + std::to_string(10000 + n);
      auto rec = beta;
      rec["id"] = id;
      rec["resources"] = id + " " + std::string(qel::net::registry::kDescriptionMax - id.size() - 1, 'r');
      std::filesystem::create_directories(b_.endpoint_dir(id));
      std::ofstream(b_.endpoint_dir(id) / "info.json") << rec.dump();
    }
  }

  // What B's snapshot of lab takes of its bound, as its registry reckons it.
  std::size_t b_registry_size() {
    std::ifstream in(identity(b_) / "registry" / "lab.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto held = qel::wire::read_subnet_registry(text);
    if (!held) return 0;
    return qel::net::registry::snapshot_bytes(qel::net::registry::SubnetRegistry::from_snapshot(std::move(*held)));
  }

};

TEST_F(WithdrawnAtBound, WhatBPurgesLeavesAAndWhatItDescribesIsListedThere) {
  ASSERT_NO_FATAL_FAILURE(two_members());
  ASSERT_NO_FATAL_FAILURE(c_joins_by_code_of(a_, {&a_, &b_}));
  ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said_all();
  ASSERT_TRUE(lists(a_, b_, "beta")) << said_all();

  // A hundred first, to learn what one takes of the snapshot; then B up to the last few
  // rows' room of its bound.
  const auto before = b_registry_size();
  ASSERT_NO_FATAL_FAILURE(endpoints_on_b(0, 100));
  ASSERT_TRUE(eventually([&] { return listed_of_b(b_).size() == 101 && b_registry_size() > before + 100 * 4096; },
                         120s, 1s))
      << said_all();
  ASSERT_TRUE(eventually([&] { return listed_of_b(a_).size() == 101; },
                         120s, 1s))
      << said_all();
  const auto per = (b_registry_size() - before) / 100;
  const auto room = qel::net::registry::kSnapshotMax - b_registry_size();
  const std::size_t more = (room - 4 * per) / per;
  ASSERT_NO_FATAL_FAILURE(endpoints_on_b(100, more));
  const std::size_t held = 101 + more;
  std::size_t seen = 0;
  ASSERT_TRUE(eventually([&] { return (seen = listed_of_b(a_).size()) == held; }, 300s, 2s))
      << seen << " of " << held << " listed on A" << said_all();

  // Eight purged one after another while B's ticks run, its advertisements each some
  // 16 MB on their way into A behind a link that takes seconds for one.
  ASSERT_EQ(shape_into(a_, "40mbit", "256kbit"), "") << said_all();
  std::set<std::string> purged;
  for (std::size_t n = 5; n < 13; ++n) {
    const auto id = "c" + std::to_string(10000 + n);
    auto r = run(b_, {"endpoint", "purge", id, "--yes"});
    ASSERT_EQ(r.code, 0) << id << said_all();
    purged.insert(id);
  }
  // Twenty more made, then described, four at a time.
  std::vector<std::vector<std::string>> creates, describes;
  for (int n = 0; n < 20; ++n) creates.push_back({"endpoint", "create", "p" + std::to_string(100 + n)});
  const auto created = four_at_a_time(creates);
  std::size_t refused = 0;
  for (std::size_t n = 0; n < created.size(); ++n) {
    const auto& id = creates[n].back();
    refused += created[n].code != 0;
    if (created[n].code == 0) {
      describes.push_back({"endpoint", "description", "set", "--id", id,
                           "desc " + id + " " + std::string(qel::net::registry::kDescriptionMax - id.size() - 6, 'd')});
      continue;
    }
    EXPECT_TRUE(has(created[n].err, "ENDPOINT_RUN_REGISTRY_FULL:" + id + ":")) << created[n].err;
  }
  const auto described = four_at_a_time(describes);
  std::map<std::string, std::string> told;  // endpoint -> its description, told set
  for (std::size_t n = 0; n < described.size(); ++n) {
    const auto& id = describes[n][4];
    const auto& d = described[n];
    if (d.code == 0 && has(d.out + d.err, "DESCRIPTION_SET:" + id + ": ")) told[id] = describes[n].back();
    else EXPECT_TRUE(has(d.err, "DESCRIPTION_FAIL:" + id + ": ")) << d.out << d.err;
  }
  EXPECT_FALSE(told.empty()) << said_all();
  // At the bound: what was freed took some of the twenty, not all.
  EXPECT_GT(refused + describes.size() - told.size(), 0u) << "the bound was never reached" << said_all();

  std::map<std::string, std::string> on_a;
  const auto settled = [&] {
    on_a = listed_of_b(a_);
    for (const auto& id : purged)
      if (on_a.contains(id)) return false;
    for (const auto& [id, text] : told)
      if (auto it = on_a.find(id); it == on_a.end() || it->second != text) return false;
    return true;
  };
  EXPECT_TRUE(eventually(settled, 60s, 1s)) << [&] {
    std::string why;
    for (const auto& id : purged)
      if (on_a.contains(id)) why += id + " purged on B, still listed on A\n";
    for (const auto& [id, text] : told)
      if (!on_a.contains(id)) why += id + " described on B, not listed on A\n";
      else if (on_a[id] != text) why += id + " listed on A without its description\n";
    return why;
  }() << said_all();
}

}  // namespace withdrawn_at_bound_test
