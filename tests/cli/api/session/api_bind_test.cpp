#include "cli/api/session/api_bind.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "cli/api/session/api_auth.hpp"
#include "cli/api/session/api_bound.hpp"
#include "cli/api/api_relay.hpp"
#include "cli/home.hpp"
#include "client/notif/notif_surface.hpp"
#include "store/perch/info_json.hpp"
#include "store/identity/node_key.hpp"
#include "store/db/notif_store.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "store/db/spool.hpp"
#include "store/trust/subnet.hpp"
#include "wire/files/roster_snapshot.hpp"
#include "support/env.hpp"
#include "support/regex.hpp"

using namespace qel::cli;
using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;
namespace spool = qel::store::spool;
namespace mf = qel::runtime::manifest;
namespace fs = std::filesystem;

namespace {

struct Ran {
  int code = -1;
  std::string err;
};

Ran run_bind(const BindArgs& a) {
  ::testing::internal::CaptureStderr();
  int code = bind_verb(a);
  return {code, ::testing::internal::GetCapturedStderr()};
}

BindArgs args(std::string id) {
  BindArgs a;
  a.id = std::move(id);
  return a;
}

// VUN_SESSION_ID set (or, given none, unset) for one scope.
struct SessionEnv : qel::test::ScopedEnv {
  explicit SessionEnv(const char* value) : qel::test::ScopedEnv("VUN_SESSION_ID", value) {}
};

qel::store::InfoJson info(const std::string& id) {
  auto r = qel::store::info_json::read(perch::endpoint_dir(id));
  EXPECT_TRUE(r) << id;
  return r ? *r : qel::store::InfoJson{};
}

// What the endpoint's own poll would take: the active-only rows included.
std::vector<spool::InboxMessage> polled(const std::string& id) {
  auto r = spool::take_for_poll(perch::endpoint_dir(id), true,
                                spool::taker_stamp(spool::TakenLeg::HookPoll, std::nullopt, std::nullopt));
  EXPECT_TRUE(r);
  return r ? *r : std::vector<spool::InboxMessage>{};
}

// Lines other than the ones under test (the access store's first-load notice).
std::string without_notices(const std::string& err) {
  std::string out;
  std::size_t at = 0;
  while (at < err.size()) {
    auto nl = err.find('\n', at);
    auto line = err.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
    if (!line.starts_with("ACCESS_STORE_MINTED")) out += line;
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

const std::string kUsage = "USAGE: bind needs --set-session-id (or $VUN_SESSION_ID)\n";
const std::string kRefused =
    "BIND_ONLINE_REFUSED:gw: bind is not broker-PTY-controllable (persisted controllable != Some(true)) — no online "
    "stamp\n";

}  // namespace

TEST(ApiBind, SessionSourcesInOrderAndAnEmptyValueDoesNotFallThrough) {
  TempHome home;
  SessionEnv env("from-env");
  struct Case {
    std::optional<std::string> set, proof;
    std::optional<std::string> bound;  // none: the usage refusal
  };
  const Case cases[] = {
      {"opt", "proof", "opt"},
      {std::nullopt, "proof", "proof"},
      {std::nullopt, std::nullopt, "from-env"},
      {"", std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto a = args("e" + std::to_string(n++));
    a.set_session_id = c.set;
    a.session_id = c.proof;
    auto r = run_bind(a);
    if (!c.bound) {
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, kUsage);
      EXPECT_FALSE(fs::exists(perch::endpoint_dir(a.id)));
      continue;
    }
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.rfind("BOUND:" + a.id + " token=<in api.token>\n", 0), 0u) << r.err;
    const auto token = read_api_token(perch::endpoint_dir(a.id));
    ASSERT_TRUE(token);
    EXPECT_EQ(r.err.find(*token), std::string::npos) << "the secret never reaches the terminal";
    EXPECT_EQ(info(a.id).session_id, *c.bound);
  }
  SessionEnv none(nullptr);
  EXPECT_EQ(run_bind(args("x")).err, kUsage);
  auto bad = run_bind(args("bad:id"));
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err.rfind("INVALID_ID:bad:id: ", 0), 0u) << bad.err;
}

TEST(ApiBind, OnlineStampFollowsControllabilityAndCustodyIsReleased) {
  TempHome home;
  SessionEnv env(nullptr);
  auto a = args("agent");
  a.set_session_id = "s1";
  auto dir = perch::endpoint_dir("agent");
  home.write("vunery/agent/resume-custody.json", R"({"pid":1,"started_at":1,"deferred_unproven":false})");
  home.write("vunery/agent/resume.pid", "1");
  auto r = run_bind(a);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err.find("BIND_ONLINE_REFUSED"), std::string::npos) << r.err;
  auto rec = info("agent");
  EXPECT_EQ(rec.state, "live_agent");
  EXPECT_EQ(rec.status, std::optional<std::string>("online"));
  EXPECT_FALSE(fs::exists(dir / "resume-custody.json"));
  EXPECT_FALSE(fs::exists(dir / "resume.pid"));
  EXPECT_EQ(rec.cwd, std::optional<std::string>(fs::current_path().string()));

  auto gw = args("gw");
  gw.set_session_id = "g1";
  gw.endpoint_type = "gateway";
  r = run_bind(gw);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find(kRefused), std::string::npos) << r.err;
  EXPECT_EQ(info("gw").state, "gateway");
  EXPECT_EQ(info("gw").controllable, std::nullopt);

  // A refused bind leaves the custody files where they are.
  home.perch("held", ",\"pid\":" + std::to_string(::getpid()) + ",\"session_id\":\"other\"");
  home.write("vunery/held/resume-custody.json", "{}");
  auto held = args("held");
  held.set_session_id = "mine";
  r = run_bind(held);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "CONFLICT:held is live under session other\n");
  EXPECT_TRUE(fs::exists(perch::endpoint_dir("held") / "resume-custody.json"));
}

TEST(SessionBound, ShellListingIsQueuedUnlessTheAdapterIsIoCompliant) {
  TempHome home;
  home.perch("alice");
  home.perch("bob");
  auto shell = qel::store::shellinfo::create_shell(perch::vunery_dir(), "alice", "bash", std::string("term"));
  ASSERT_TRUE(shell);

  mf::Manifest compliant;
  compliant.io = mf::Io{};
  compliant.io->compliance = true;
  ::testing::internal::CaptureStderr();
  on_session_bound("alice", &compliant);
  EXPECT_TRUE(polled("alice").empty());

  mf::Manifest plain;
  plain.io = mf::Io{};  // [io] without compliance
  on_session_bound("alice", &plain);
  on_session_bound("bob", nullptr);     // no shells, no shell adapters: no listing
  on_session_bound("ghost", nullptr);   // no perch: nothing queued, nothing said
  EXPECT_EQ(without_notices(::testing::internal::GetCapturedStderr()), "");
  auto rows = polled("alice");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].from_id, "qel-shells");
  EXPECT_EQ(rows[0].body, "shell context for alice:\nyour shell instances (drive: qel shell cmd <ref> <op> …):\n  term → " +
                              *shell + " (bash), offline");
  EXPECT_TRUE(polled("bob").empty());
  EXPECT_FALSE(fs::exists(perch::endpoint_dir("ghost")));

  // Another node's roster row offers a shell adapter: bob learns of it; this node's
  // own rows and offline nodes are left out.
  auto own = qel::store::identity::load_or_mint_node_key();
  ASSERT_TRUE(own);
  qel::wire::RosterSnapshot snap;
  auto offer = [](std::string node, std::vector<std::string> adapters, bool offline = false) {
    qel::wire::Instance i;
    i.node = std::move(node);
    i.shell_adapters = std::move(adapters);
    if (offline) i.status = qel::wire::InstanceStatus::Offline;
    return i;
  };
  snap.by_id["x"] = {offer(std::string(64, 'a'), {"zsh"}), offer(qel::store::identity::to_hex(own->public_key()), {"mine"}),
                     offer(std::string(64, 'c'), {"gone"}, true)};
  home.write("identity/registry/ops.json", qel::wire::write_roster_snapshot(snap));
  ::testing::internal::CaptureStderr();
  on_session_bound("bob", nullptr);
  (void)::testing::internal::GetCapturedStderr();
  rows = polled("bob");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].body,
            "shell context for bob:\nshell adapters on other subnet nodes (discovery only — cross-node spawn is "
            "deferred):\n  zsh (on node aaaaaaaa…)");
}

TEST(SessionBound, NotificationsResurfaceOnceAndLaunchTheNotifRole) {
  TempHome home;
  home.perch("alice");
  home.perch("bob");
  ASSERT_TRUE(qel::store::subnet::modify([](qel::store::SubnetStore& s) -> qel::store::subnet::Result<bool> {
    auto r = qel::store::subnet::create(s, "ops", std::nullopt);
    if (!r) return std::unexpected(r.error());
    return true;
  }));
  {
    auto db = qel::store::notif_store::open_db();
    ASSERT_TRUE(db);
    for (int i = 1; i <= 3; ++i) {
      qel::store::NotifRow row;
      row.notif_id = "N:" + std::to_string(i);
      row.subnet = "ops";
      row.kind = "k";
      row.from_id = "system";
      row.body = "b" + std::to_string(i);
      row.created_ms = i;
      ASSERT_TRUE(qel::store::notif_store::insert_row(*db, row));
    }
  }
  auto out = home.path() / "rendered";
  mf::Manifest m;
  m.adapter.name = "unregistered";
  m.session.notif = mf::SessionRole{};
  m.session.notif->command = "/bin/sh -c \"echo {notif_id} {notif_body} >> " + out.string() + "\"";

  ::testing::internal::CaptureStderr();
  on_session_bound("alice", &m);
  auto err = without_notices(::testing::internal::GetCapturedStderr());
  const std::string want = "NOTIFS_RESURFACED:alice:3\nNOTIF_COMMAND:N:1 pid=[0-9]+\nNOTIF_COMMAND:N:2 pid=[0-9]+\n"
                           "NOTIF_COMMAND:N:3 pid=[0-9]+\n";
  EXPECT_TRUE(qel::test::full_match(err, want)) << err;
  auto rows = polled("alice");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].body, "<EVENT type=\"notify\" from=\"system\" notif_id=\"N:1\" subnet=\"ops\">b1</EVENT>");
  // The drain's notify filter reads the same store: live rows pass.
  EXPECT_EQ(filter_notify_rows(rows).size(), 3u);
  for (int i = 0; i < 400; ++i) {
    std::ifstream in(out);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::count(all.begin(), all.end(), '\n') == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::ifstream in(out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"N:1 b1", "N:2 b2", "N:3 b3"}));

  // A second bind surfaces nothing again; another endpoint within the hour gets nothing
  // either; bind (no manifest) never launches a role.
  ::testing::internal::CaptureStderr();
  on_session_bound("alice", &m);
  on_session_bound("bob", nullptr);
  EXPECT_EQ(without_notices(::testing::internal::GetCapturedStderr()), "");
  EXPECT_TRUE(polled("bob").empty());
}
