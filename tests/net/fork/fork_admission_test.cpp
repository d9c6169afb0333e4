#include "net/fork/fork_admission.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "proto/addr.hpp"
#include "store/context/contextstore.hpp"
#include "store/context/engine_room.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/access/access.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/visibility.hpp"
#include "support/temp_home.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::net::fork {
namespace {

namespace fs = std::filesystem;
using K = ForkOutcome::Kind;

// Branches in memory, refused the way the context store refuses them.
struct Branches {
  std::set<std::string> names;
  std::vector<std::string> forks;  // "source -> new"
  bool open_fails = false;
};

class FakeStore : public ContextStore {
 public:
  explicit FakeStore(Branches& b) : b_(b) {}
  qel::Result<void, std::string> fork_context(std::string_view source, std::string_view new_id) override {
    const std::string branch = "a-" + std::string(new_id);
    if (b_.names.contains(branch)) return std::unexpected("context branch already exists: " + branch);
    b_.names.insert(branch);
    b_.forks.push_back(std::string(source) + " -> " + std::string(new_id));
    return {};
  }

 private:
  Branches& b_;
};

class ForkAdmission : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store::identity::load_or_mint_node_key());
    store::SubnetStore subnets;
    for (const char* name : {"lab", "ops"}) {
      store::SubnetRecord r;
      r.name = name;
      r.seed_hex = std::string(40, '0');
      r.created = "0";
      subnets.subnets.push_back(r);
    }
    ASSERT_TRUE(store::subnet::save_store(subnets));
    auto src = store::InfoJson::make("src", "1", 42, "sess", "running");
    src.adapter = "claude";
    src.resources = "gpu";
    src.home_subnet = "ops";
    src.cwd = "/srv/api";
    perch("src", src);
    open_ = [this]() -> qel::Result<std::unique_ptr<ContextStore>, std::string> {
      if (branches_.open_fails) return std::unexpected(std::string("git init failed"));
      return std::make_unique<FakeStore>(branches_);
    };
  }

  void perch(const std::string& id, const store::InfoJson& rec) {
    const auto dir = store::perch::endpoint_dir(id);
    fs::create_directories(dir);
    ASSERT_TRUE(store::info_json::write(dir, rec));
  }

  // The registry host's snapshot of `subnet` listing `id` on `nodes`.
  void registry_lists(const std::string& subnet, const std::string& id, const std::vector<std::string>& nodes) {
    wire::RosterSnapshot snap;
    for (const auto& n : nodes) {
      wire::Instance row;
      row.node = n;
      row.epoch = 1;
      snap.by_id[id].push_back(row);
    }
    home_.write(fs::path("identity") / "registry" / (subnet + ".json"), wire::write_roster_snapshot(snap));
  }

  ForkOutcome admit(std::string_view source, std::string_view new_id, std::string_view subnet = "lab") {
    return admit_fork(source, new_id, subnet, 1700000000, open_);
  }

  // Every directory under the home, to show a refusal left nothing behind.
  std::set<fs::path> tree() const {
    std::set<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) out.insert(e.path());
    return out;
  }

  test::TempHome home_;
  Branches branches_;
  OpenContextStore open_;
};

// The fork is the kind its source is when that is a harness-hosted endpoint, else a
// listener's perch: what the restart roads bring back keys on it.
TEST_F(ForkAdmission, TheForkTakesAHarnessSourcesKind) {
  const struct {
    std::string source_state, fork_state;
  } cases[] = {{"live_agent", "live_agent"}, {"ready_agent", "ready_agent"}, {"running", "ready_agent"},
               {"worker", "ready_agent"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_state);
    const std::string src = "kind-src-" + std::to_string(n), dst = "kind-dst-" + std::to_string(n);
    ++n;
    perch(src, store::InfoJson::make(src, "1", 42, "sess", c.source_state));
    ASSERT_EQ(admit(src, dst), (ForkOutcome{K::Forked, ""}));
    auto rec = store::info_json::read(store::perch::endpoint_dir(dst));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->state, c.fork_state);
  }
}

TEST_F(ForkAdmission, ForkedLeavesBranchPerchRecordAndSyncEntry) {
  EXPECT_EQ(admit("src", "dst"), (ForkOutcome{K::Forked, ""}));
  EXPECT_EQ(branches_.forks, (std::vector<std::string>{"src -> dst"}));
  auto rec = store::info_json::read(store::perch::endpoint_dir("dst"));
  ASSERT_TRUE(rec);
  auto want = store::InfoJson::make("dst", "1700000000", static_cast<std::uint32_t>(::getpid()), "", "ready_agent");
  want.home_subnet = "lab";  // the requested subnet, not the source's
  want.adapter = "claude";
  want.resources = "gpu";
  want.cwd = "/srv/api";    // where its source works, so it lists the source's project
  want.status = "offline";  // no session until it is started, whichever process admitted it
  store::info_json::record_identity(want);  // the admitting process, known by its start too
  EXPECT_EQ(*rec, want);
  EXPECT_EQ(store::visibility::load().sync_subnets.at("dst"), (std::vector<std::string>{"lab"}));

  // The same id again is taken by its perch; a second branch is never attempted.
  EXPECT_EQ(admit("src", "dst"), (ForkOutcome{K::Taken, "a perch already holds this id on this node"}));
  EXPECT_EQ(branches_.forks.size(), 1u);
}

TEST_F(ForkAdmission, RefusalsInCheckOrderCreateNothing) {
  store::InfoJson taken = store::InfoJson::make("busy", "1", 1, "", "ready_agent");
  perch("busy", taken);
  registry_lists("lab", "elsewhere", {std::string(64, 'b'), std::string(64, 'c')});
  registry_lists("ops", "other-subnet", {std::string(64, 'b')});
  const std::string bad_char = proto::identity::fmt_id_error(proto::identity::check_endpoint_id("a:b").error());
  const std::string dots = proto::identity::fmt_id_error(proto::identity::check_endpoint_id("../../etc").error());
  struct Case {
    const char* name;
    std::string source, new_id, subnet;
    ForkOutcome want;
  };
  const std::vector<Case> cases = {
      {"same id", "src", "src", "lab",
       {K::BadRequest, "a same-node fork needs a new id (one perch per name per node)"}},
      {"bad character", "src", "a:b", "lab", {K::BadRequest, "invalid new id: " + bad_char, true}},
      {"path in the new id", "src", "../../etc", "lab", {K::BadRequest, "invalid new id: " + dots, true}},
      {"empty new id", "src", "", "lab",
       {K::BadRequest, "invalid new id: " +
                           proto::identity::fmt_id_error(proto::identity::check_endpoint_id("").error()),
        true}},
      {"path in the source", "../../etc", "dst", "lab", {K::BadRequest, "invalid source id: " + dots}},
      {"engine room", "src", "engine-room", "lab",
       {K::BadRequest, *store::engine_room::reserved_name_error("engine-room")}},
      {"subnet not held", "src", "dst", "far", {K::NoSubnet, ""}},
      {"no source perch", "ghost", "dst", "lab", {K::NoSource, ""}},
      {"perch already here", "src", "busy", "lab", {K::Taken, "a perch already holds this id on this node"}},
      {"registry shows it on two nodes", "src", "elsewhere", "lab",
       {K::Taken, "already exists in subnet 'lab' on node(s): " + std::string(64, 'b') + ", " +
                      std::string(64, 'c')}},
  };
  for (const auto& c : cases) {
    const auto before = tree();
    EXPECT_EQ(admit(c.source, c.new_id, c.subnet), c.want) << c.name;
    EXPECT_EQ(tree(), before) << c.name;
  }
  EXPECT_TRUE(branches_.forks.empty());
  // Another subnet's registry does not take the id.
  EXPECT_EQ(admit("src", "other-subnet", "lab").kind, K::Forked);
}

TEST_F(ForkAdmission, ContextFailuresAndAReusedDirectory) {
  branches_.open_fails = true;
  EXPECT_EQ(admit("src", "dst"), (ForkOutcome{K::Failed, "context store: git init failed"}));
  branches_.open_fails = false;
  branches_.names.insert("a-dst");
  EXPECT_EQ(admit("src", "dst"), (ForkOutcome{K::Failed, "src -> dst: context branch already exists: a-dst"}));
  EXPECT_FALSE(fs::exists(store::perch::endpoint_dir("dst")));

  // A directory without a readable info.json is reused.
  const auto dir = store::perch::endpoint_dir("empty");
  fs::create_directories(dir);
  home_.write(fs::path("vunery") / "empty" / "info.json", "{not json");
  EXPECT_EQ(admit("src", "empty").kind, K::Forked);
  EXPECT_EQ(store::info_json::read(dir)->id, "empty");

  // No context store at all is a failure, not a crash.
  EXPECT_EQ(admit_fork("src", "nostore", "lab", 1, nullptr).kind, K::Failed);
}

TEST_F(ForkAdmission, AnExistingSyncEntryIsKept) {
  auto vis = store::visibility::load();
  store::visibility::set_sync_subnets(vis, "dst", {"ops", "lab"});
  ASSERT_TRUE(store::visibility::save(vis));
  EXPECT_EQ(admit("src", "dst").kind, K::Forked);
  EXPECT_EQ(store::visibility::load().sync_subnets.at("dst"), (std::vector<std::string>{"ops", "lab"}));
}

TEST_F(ForkAdmission, RemoteRequestsAnswerByTheOutcomeTable) {
  const std::string peer(64, 'c');
  const std::uint64_t before_s = platform::clock::now_ms() / 1000;
  auto forked = serve_fork_request(wire::ForkRecord::new_fork("f1", "src", "dst", "lab"), peer, open_);
  ASSERT_TRUE(forked);
  EXPECT_EQ(*forked, (wire::ForkReply{"forked", std::nullopt}));
  EXPECT_EQ(wire::ndjson::encode_fork_reply(*forked), "{\"outcome\":\"forked\"}\n");
  auto rec = store::info_json::read(store::perch::endpoint_dir("dst"));
  ASSERT_TRUE(rec);
  const std::uint64_t started = std::stoull(rec->started);
  EXPECT_GE(started, before_s);
  EXPECT_LE(started, platform::clock::now_ms() / 1000);
  EXPECT_EQ(*rec->pid.number(), static_cast<std::uint32_t>(::getpid()));

  struct Case {
    const char* name;
    wire::ForkRecord req;
    wire::ForkReply want;
  };
  const std::vector<Case> cases = {
      {"no subnet", wire::ForkRecord::new_fork("f", "src", "x1", "far"),
       {"no_subnet", "this node does not hold subnet 'far'"}},
      {"no source", wire::ForkRecord::new_fork("f", "ghost", "x2", "lab"),
       {"no_source", "ghost is not on this node"}},
      {"taken", wire::ForkRecord::new_fork("f", "src", "dst", "lab"),
       {"taken", "a perch already holds this id on this node"}},
      {"bad request", wire::ForkRecord::new_fork("f", "src", "src", "lab"),
       {"bad_request", "a same-node fork needs a new id (one perch per name per node)"}},
  };
  for (const auto& c : cases) {
    auto r = serve_fork_request(c.req, peer, open_);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
  branches_.open_fails = true;
  auto failed = serve_fork_request(wire::ForkRecord::new_fork("f", "src", "x3", "lab"), peer, open_);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (wire::ForkReply{"failed", "context store: git init failed"}));
}

TEST_F(ForkAdmission, ARequesterWithoutTheForkRightIsToldItWasRefused) {
  store::AccessStore acl;
  store::access::acl_entry(acl, "src").modes.all = store::Mode::Closed;
  ASSERT_TRUE(store::access::save_store(acl));
  ::testing::internal::CaptureStderr();
  auto r = serve_fork_request(wire::ForkRecord::new_fork("f", "src", "dst", "lab"), std::string(64, 'c'), open_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, "refused");
  EXPECT_EQ(r->detail, std::optional<std::string>("refused by the receiving node's access rules (FORK)"));
  // A request that names no peer, which the gate would take for this node, gets no reply., which the gate would take for this node.
  EXPECT_FALSE(serve_fork_request(wire::ForkRecord::new_fork("f", "src", "dst", "lab"), "", open_));
  EXPECT_FALSE(fs::exists(store::perch::endpoint_dir("dst")));
  EXPECT_TRUE(branches_.forks.empty());
}

}  // namespace
}  // namespace qel::net::fork

namespace qel::net::fork {
namespace {

// The node's own context store behind the admission: the fork gets a branch holding
// the source's files, and a second fork to the same id is the store's refusal.
TEST_F(ForkAdmission, TheTrackedStoreCarriesTheSourcesContext) {
  namespace cs = store::contextstore;
  auto s = cs::open();
  ASSERT_TRUE(s) << s.error().text;
  auto live = cs::live_context_file(*s, "src");
  ASSERT_TRUE(live);
  fs::create_directories(live->parent_path());
  std::ofstream(*live) << "what src knows";
  ASSERT_TRUE(cs::commit_agent_change(*s, "src", "commune: live (src)").value());

  EXPECT_EQ(admit_fork("src", "dst", "lab", 1, tracked_context()), (ForkOutcome{K::Forked, ""}));
  std::ifstream in(cs::live_context_path(s->root, "dst"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "what src knows");

  // The perch is gone but the branch stays: the store refuses, and says why.
  fs::remove_all(store::perch::endpoint_dir("dst"));
  EXPECT_EQ(admit_fork("src", "dst", "lab", 1, tracked_context()),
            (ForkOutcome{K::Failed, "src -> dst: context branch already exists: a-dst"}));
}

}  // namespace
}  // namespace qel::net::fork
