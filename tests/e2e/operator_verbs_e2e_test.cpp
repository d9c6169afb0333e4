// Verbs a person types at their own terminal on a fresh state home, through the real
// program: a subnet notice from the operator's seat, grants only for capabilities some
// gate asks about, and a seal record described as JSON. Every process that carries the
// test's state home is swept at the end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "e2e/e2e_home.hpp"
#include "store/context/engine_room.hpp"
#include "store/db/notif_store.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/grants.hpp"
#include "store/trust/seals.hpp"
#include "support/files.hpp"
#include "support/env.hpp"

namespace {
namespace operator_verbs_e2e_test {

using namespace std::chrono_literals;
using qel::e2e::Ran;
namespace fs = std::filesystem;

// Runs the real qel program against a temporary state home and checks its exit code, its output
// and the store files it leaves behind. Each test lays its starting state with the store
// functions, runs commands through the fixture's qel(), and where a command should store
// something, opens the store in the test process to look. A home is fresh for each test but shared
// by the commands inside it, so the table cases run in order and a later one sees what earlier
// ones stored.
bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

class OperatorVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    // This sets the variable in the test process itself; the children get their environment from
    // t_.env(), handed over in qel().
    env_.set("QEL_HOME", t_.home.string());
  }
  void TearDown() override { t_.sweep(); }

  // `qel <args>` from a terminal that belongs to no hosted session.
  Ran qel(std::vector<std::string> args, const std::optional<std::string>& input = std::nullopt) {
    // A missing input becomes an empty string, so the child is given no text to read, and the wait
    // for it is bounded at 60 seconds.
    return qel::e2e::run_child(qel::e2e::qel_options(std::move(args), t_.env(), qel::e2e::session_vars()),
                               {input.value_or(""), true, true}, 60s);
  }

  // Declared before env_ and so destroyed after it: the home outlives the guard whose variable
  // names it.
  qel::e2e::TempHome t_{"qel-opv"};
  qel::test::EnvGuard env_;
};

// The order of the cases matters: the first one needs a home without an engine room record, and
// the third one writes a record that nothing removes afterwards.
TEST_F(OperatorVerbs, ANoticeFromTheOperatorsTerminalIsIssuedByTheEngineRoom) {
  qel::e2e::write_subnet(t_.home);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    // When true, the record with anchor "lab" is written just before the command runs.
    bool engine_room_record;
    int code;
    // Text to find in the output, not the whole of it: looked for on standard output when the code
    // is 0 and on standard error otherwise.
    std::string line;
  };
  const Case cases[] = {
      {"no anchor and no target", {"subnet", "notify", "hello"}, false, 1,
       "NO_ANCHOR_SUBNET: the issuer has no anchor subnet \u2014 pass --target <subnet>\n"},
      {"a named subnet", {"subnet", "notify", "hello", "--target", "lab"}, false, 0, "NOTIF_PENDING:"},
      {"the engine room's own anchor", {"subnet", "notify", "hello again"}, true, 0, "NOTIF_PENDING:"},
      {"a subnet this node does not hold", {"subnet", "notify", "hi", "--target", "ops"}, true, 1,
       "NO_SUBNET:ops \u2014 this node is not a member\n"},
  };
  for (const auto& c : cases) {
    if (c.engine_room_record) {
      qel::store::EngineRoom room;
      // This anchor stands in for a missing --target: the third case names no subnet, like the
      // first, yet is expected to succeed.
      room.home_subnet = "lab";
      room.adapter = "standin";
      ASSERT_TRUE(qel::store::engine_room::write_to(room, t_.home / "identity" / "trust" / "engine-room.json"));
    }
    auto r = qel(c.args);
    EXPECT_EQ(r.code, c.code) << c.what << r.err;
    // Checked for the refused cases too, so that a refusal is about the target subnet and not
    // about who is asking.
    EXPECT_FALSE(has(r.err, "NO_SELF")) << c.what << r.err;
    EXPECT_TRUE(has(c.code == 0 ? r.out : r.err, c.line)) << c.what << r.out << r.err;
  }
  // Both notices name the operator's seat on this node as their issuer.
  auto key = qel::store::identity::read_node_key_at(t_.home / "identity" / "node.key");
  ASSERT_TRUE(key);
  const auto node = qel::proto::identity::to_hex(key->public_key());
  auto db = qel::store::notif_store::open_db_at(t_.home / "identity" / "notifs.db");
  ASSERT_TRUE(db);
  auto rows = qel::store::notif_store::list_all(*db, "lab");
  ASSERT_TRUE(rows);
  // Four commands ran and two were accepted, so a count of 2 also shows that the refused ones
  // stored no row. The notice with --from is sent after this count.
  ASSERT_EQ(rows->size(), 2u);
  // One of these rows was sent before the engine room record existed and one after it; both must
  // carry the same issuer, built from the node's public key in hex.
  for (const auto& row : *rows) EXPECT_EQ(row.from_id, "engine-room@" + node) << row.body;
  // Naming an issuer still wins.
  auto named = qel({"subnet", "notify", "from ant", "--target", "lab", "--from", "ant"});
  EXPECT_EQ(named.code, 0) << named.err;
}

TEST_F(OperatorVerbs, AGrantIsStoredOnlyForACapabilitySomeGateAsksAbout) {
  ASSERT_TRUE(qel::store::identity::load_or_mint_node_key_at(t_.home / "identity" / "node.key"));
  // The grantee a1 exists only as this record; the test starts no process for it.
  qel::test::put(t_.home / "vunery" / "a1" / "info.json", "{\"id\":\"a1\",\"started\":\"0\",\"pid\":0}");
  // The message is the typed capability followed by this tail. For the empty capability the
  // expected text therefore has two spaces in a row, one from the prefix and one from the start of
  // the tail.
  const std::string unknown =
      " is not a capability any gate asks about (nothing stored). Known capabilities: spawn-shell, owner-shutdown, "
      "shell-act:<operation> (an operation a shell adapter declares)\n";
  struct Case {
    std::string capability;
    int code;
    std::string err;
  };
  // The refused names are near misses: one letter short, different case, a prefix with no
  // operation after it, and nothing at all. remote-exec is a known name and so gets a message of
  // its own.
  const Case cases[] = {
      {"spawn-shell", 0, "GRANT_ADD:spawn-shell:a1:*\n"},
      {"owner-shutdown", 0, "GRANT_ADD:owner-shutdown:a1:*\n"},
      {"shell-act:run", 0, "GRANT_ADD:shell-act:run:a1:*\n"},
      {"spawn-shel", 1, "GRANT_UNKNOWN_CAPABILITY: spawn-shel" + unknown},
      {"Spawn-Shell", 1, "GRANT_UNKNOWN_CAPABILITY: Spawn-Shell" + unknown},
      {"shell-act:", 1, "GRANT_UNKNOWN_CAPABILITY: shell-act:" + unknown},
      {"", 1, "GRANT_UNKNOWN_CAPABILITY: " + unknown},
      {"remote-exec", 1,
       "GRANT_RESERVED: remote-exec is a deferred capability \u2014 its gate refuses unconditionally, so a grant row "
       "cannot take effect (nothing stored)\n"},
  };
  for (const auto& c : cases) {
    auto r = qel({"grant", "add", c.capability, "a1"});
    EXPECT_EQ(r.code, c.code) << c.capability << r.err;
    // The whole of standard error is compared, and the verdict of a successful grant is expected
    // there as well.
    EXPECT_EQ(r.err, c.err) << c.capability;
  }
  const auto rows = qel::store::grants::read_store_at(t_.home / "identity" / "trust" / "grants.json").rows;
  std::vector<std::string> stored;
  for (const auto& row : rows) stored.push_back(row.capability);
  // Eight commands ran and three were accepted. Comparing the full list proves that the other five
  // stored nothing and that rows keep the order in which they were added.
  EXPECT_EQ(stored, (std::vector<std::string>{"spawn-shell", "owner-shutdown", "shell-act:run"}));
}

TEST_F(OperatorVerbs, ASealRecordIsDescribedAsJsonWithTheGlobalFlag) {
  qel::store::SealStore seals;
  seals.records = {{"ttptkn2222", qel::store::seal::content_hash("ship it"), "main:alpha@0123abcd", 42, "totp",
                    std::nullopt}};
  {
    // save_store takes no path, so the home is named through the environment around the call. The
    // block ends this guard before the first command runs.
    qel::test::EnvGuard home;
    home.set("QEL_HOME", t_.home.string());
    ASSERT_TRUE(qel::store::seal::save_store(seals));
  }
  auto text = qel({"api", "seal", "describe", "ttptkn2222"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_TRUE(text.out.starts_with("token: ttptkn2222\n")) << text.out;

  auto json = qel({"--json", "api", "seal", "describe", "ttptkn2222"});
  EXPECT_EQ(json.code, 0) << json.err;
  // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
  // object, so the next check fails and prints the output instead of throwing.
  auto doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  // A missing field reads as the given default, "" or 0, which differs from the expected value and
  // so fails the comparison.
  EXPECT_EQ(doc.value("token", ""), "ttptkn2222");
  EXPECT_EQ(doc.value("content_hash", ""), qel::store::seal::content_hash("ship it"));
  EXPECT_EQ(doc.value("minter", ""), "main:alpha@0123abcd");
  EXPECT_EQ(doc.value("minted_at", 0u), 42u);
  EXPECT_EQ(doc.value("ceremony_kind", ""), "totp");

  // A refusal stays the verdict line, with nothing on standard output.
  auto unknown = qel({"--json", "api", "seal", "describe", "zzzzzzzz"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "SEAL_UNKNOWN_TOKEN:zzzzzzzz: no seal record on this node\n");
}

}  // namespace operator_verbs_e2e_test
}  // namespace
