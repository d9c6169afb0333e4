// A running daemon that found one of its state files damaged (garbled, cut short, empty,
// or valid JSON of the wrong shape) says so once in its log; `qel node status` then says
// it too, in text and JSON, and the file stays as it was. A SQLite store found empty is
// taken as a new one, and said so the same way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "crypto/hashing.hpp"
#include "store/db/msgid.hpp"
#include "store/db/spool.hpp"
#include "e2e/e2e_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::slurp;

// One damaged file under a running daemon: the daemon's log names it once, `node status`
// names it in text and JSON, and neither the start nor a command that would write the
// store changes a byte of it.
struct Case {
  const char* file;     // under the state home
  std::string damaged;  // its bytes
  const char* logged;   // the daemon's word for it
  std::string line;     // how the status text begins to say it
  const char* key;      // the status JSON's key for it ("a/b": member b of object a)
  std::vector<std::string> write{};  // a command that would write the store
  const char* refusal = nullptr;     // what it says instead
  std::vector<std::pair<const char*, std::string>> beside{};  // sound files written with it
  // Commands whose output says it too, and what they say.
  std::vector<std::pair<std::vector<std::string>, std::string>> says{};
  bool kept = true;  // false: a store the daemon takes as new (the word is what counts)
};

// A subnet this node holds, so that the daemon has members to record.
const std::pair<const char*, std::string> kLab = {
    "identity/subnet.json", R"({"subnets": [{"name": "lab", "seed_hex": ")" + std::string(40, 'a') +
                                R"(", "epoch": 0, "created": "1700000000"}]})"};

// A damaged attachment file beside the subnet it may hold detached: named, kept, and
// every subnet served as detached, so that no detach it held is undone.
Case attachment_case(std::string bytes) {
  return {"identity/attachment.json",
          std::move(bytes),
          "STORE_DEGRADED: attachment store unreadable at ",
          "\nattachment: UNKNOWN — STORE_DEGRADED: attachment store unreadable at ",
          "store_errors/attachment",
          {"subnet", "attach", "lab"},
          "ATTACHMENT_SAVE_FAIL:lab: attachment store unreadable at ",
          {kLab},
          {{{"subnet", "status"}, "\nwarning: STORE_DEGRADED: attachment store unreadable at "},
           {{"subnet", "status", "--json"}, "\"attachment_store_error\": \"attachment store unreadable at "}}};
}

void check_kept(const Case& c) {
  SCOPED_TRACE(std::string(c.file) + ": " + c.damaged);
  qel::e2e::TempHome h("qel-damage");
  ASSERT_TRUE(h.made());
  h.export_env(h.env(), {"QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN"});
  const fs::path file = h.home / c.file;
  auto write = [&](const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    const mode_t m = ::umask(077);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::umask(m);
  };
  write(file, c.damaged);
  for (const auto& [name, bytes] : c.beside) write(h.home / name, bytes);
  const std::string sha = qel::crypto::hashing::sha256_hex(slurp(file));
  auto o = qel::e2e::qel_options({"node", "run"}, h.env(), {"QEL_AGENT_ID", "QEL_ENDPOINT_ID"});
  o.null_stdio = true;
  o.new_process_group = true;
  auto child = qel::platform::spawn(o);
  ASSERT_TRUE(child) << child.error().text;
  std::optional<qel::platform::ChildProcess> daemon(std::move(*child));
  auto log = [&] { return slurp(h.home / "logs" / "daemon.stderr.log"); };
  EXPECT_TRUE(eventually([&] { return qel::client::is_running() && log().find(c.logged) != std::string::npos; }))
      << log();

  auto run = [&](std::vector<std::string> args) {
    return qel::e2e::run_child(qel::e2e::qel_options(std::move(args), h.env()), {std::nullopt, true, true}, 60s);
  };
  auto text = run({"node", "status"});
  EXPECT_EQ(text.code, 0) << text.trouble << text.err;
  EXPECT_TRUE(text.out.starts_with("daemon: running")) << text.out;
  EXPECT_NE(text.out.find(c.line), std::string::npos) << text.out;
  auto json = run({"node", "status", "--json"});
  EXPECT_EQ(json.code, 0) << json.trouble << json.err;
  auto doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << json.out;
  EXPECT_EQ(doc.value("running", false), true) << json.out;
  const std::string key = c.key;
  const auto slash = key.find('/');
  const auto& holder = slash == std::string::npos ? doc : doc.value(key.substr(0, slash), nlohmann::json::object());
  const auto member = holder.value(key.substr(slash == std::string::npos ? 0 : slash + 1), nlohmann::json());
  EXPECT_TRUE((member.is_string() || member.is_array()) && !member.empty()) << json.out;

  for (const auto& [args, said] : c.says) {
    auto r = run(args);
    EXPECT_NE((r.out + r.err).find(said), std::string::npos) << args.front() << ": " << r.out << r.err;
  }

  if (!c.write.empty()) {
    // A grant names an endpoint of this node: give it one, so that the store decides.
    if (c.write.size() > 3 && c.write[0] == "grant") {
      std::filesystem::create_directories(h.home / "vunery" / c.write[3]);
      std::ofstream(h.home / "vunery" / c.write[3] / "info.json") << "{}";
    }
    auto wrote = run(c.write);
    EXPECT_NE(wrote.code, 0) << wrote.out << wrote.err;
    EXPECT_NE((wrote.out + wrote.err).find(c.refusal), std::string::npos) << wrote.out << wrote.err;
  }
  if (c.kept) {
    EXPECT_EQ(slurp(file), c.damaged) << "the damaged file is left as it was";
    EXPECT_EQ(qel::crypto::hashing::sha256_hex(slurp(file)), sha);
  }
  h.sweep();
  qel::e2e::kill_and_reap(daemon);
}

TEST(DamagedStoresE2E, ARunningDaemonsStatusNamesEachDamagedStore) {
  const Case cases[] = {
      {"identity/roster.json", R"({"members": [{"pubkey_hex": ")", "ROSTER_DEGRADED: ",
       "\nroster: UNKNOWN — ROSTER_DEGRADED: roster unreadable at ", "roster_store_error"},
      {"daemon.json", "{\"relay\": \"disabled\",\n  \"pulse_period_ms\": }", "DAEMON_CONFIG_UNUSABLE: ", "\nconfig: ",
       "config_fault"},
      {"identity/subnet.json", R"({"subnets": [{"name": "lab", "seed_hex": ")" + std::string(40, 'a'),
       "SUBNET_DEGRADED: ", "\nsubnets: UNKNOWN — SUBNET_DEGRADED: subnet store unreadable at ", "subnet_store_error"},
      {"identity/node.key", "not a key\n", "NODE_KEY_FAIL: ", "\nconnection: no connection — ", "node_key_error"},
      attachment_case(R"({"detached": ["lab")"),
  };
  for (const auto& c : cases) check_kept(c);
}

// Valid JSON that is not the store's record is damage too: not an empty store to serve
// and then write over.
TEST(DamagedStoresE2E, AFileOfTheWrongShapeIsDamageAndKept) {
  const std::string foreign = R"({"unexpected": [1, 2, 3]})";
  const Case cases[] = {
      {"identity/roster.json", foreign, "ROSTER_DEGRADED: ",
       "\nroster: UNKNOWN — ROSTER_DEGRADED: roster unreadable at ", "roster_store_error", {}, nullptr, {kLab}},
      {"identity/roster.json", R"({"members": {"lab": 1}, "tombstones": []})", "ROSTER_DEGRADED: ",
       "\nroster: UNKNOWN — ROSTER_DEGRADED: roster unreadable at ", "roster_store_error", {}, nullptr, {kLab}},
      {"identity/subnet.json", foreign, "SUBNET_DEGRADED: ",
       "\nsubnets: UNKNOWN — SUBNET_DEGRADED: subnet store unreadable at ", "subnet_store_error",
       {"subnet", "create", "lab", "--open"}, "SUBNET_DEGRADED: subnet store unreadable at "},
      {"identity/subnet.json", "[\"lab\"]", "SUBNET_DEGRADED: ",
       "\nsubnets: UNKNOWN — SUBNET_DEGRADED: subnet store unreadable at ", "subnet_store_error",
       {"subnet", "create", "lab", "--open"}, "SUBNET_DEGRADED: subnet store unreadable at "},
      {"daemon.json", foreign, "DAEMON_CONFIG_UNUSABLE: ", "\nconfig: ", "config_fault",
       {"subnet", "detach", "lab", "--save"}, "CONFIG_SAVE_FAIL:lab: ", {kLab}},
      {"identity/trust/access.json", foreign, "STORE_DEGRADED: access store unreadable at ",
       "\naccess: UNKNOWN — STORE_DEGRADED: access store unreadable at ", "store_errors/access"},
      {"identity/visibility.json", R"({"default_hide": {"lab": "yes"}})", "STORE_DEGRADED: visibility store unreadable at ",
       "\nvisibility: UNKNOWN — STORE_DEGRADED: visibility store unreadable at ", "store_errors/visibility"},
      {"identity/trust/grants.json", R"({"rows": {"spawn-shell": "alice"}})", "STORE_DEGRADED: grant store unreadable at ",
       "\ngrants: UNKNOWN — STORE_DEGRADED: grant store unreadable at ", "store_errors/grants",
       {"grant", "add", "spawn-shell", "alice"}, "GRANT_FAIL: grant store unreadable at "},
      {"identity/rotation-pending.json", foreign, "STORE_DEGRADED: rotation-pending store unreadable at ",
       "\nrotation-pending: UNKNOWN — STORE_DEGRADED: rotation-pending store unreadable at ",
       "store_errors/rotation-pending"},
      {"serve/registry", R"({"entries": []})", "STORE_DEGRADED: serving registry unreadable at ",
       "\nserving: UNKNOWN — STORE_DEGRADED: serving registry unreadable at ", "store_errors/serving"},
      attachment_case(R"({"detached": {"lab": true}})"),
      attachment_case("[1, 2, 3]"),
      attachment_case(R"({"detached": "lab"})"),
  };
  for (const auto& c : cases) check_kept(c);
}

// Every store file the daemon reads at its start, found there with no byte in it: the
// JSON stores are damaged, the SQLite stores are taken as new ones; each is named.
TEST(DamagedStoresE2E, AnEmptyStoreFileIsNamed) {
  const char* emptied = "STORE_EMPTIED: ";
  const char* emptied_line = "\nemptied store: STORE_EMPTIED: ";
  const Case cases[] = {
      {"identity/roster.json", "", "ROSTER_DEGRADED: ", "\nroster: UNKNOWN — ROSTER_DEGRADED: roster unreadable at ",
       "roster_store_error", {}, nullptr, {kLab}},
      {"daemon.json", "", "DAEMON_CONFIG_UNUSABLE: ", "\nconfig: ", "config_fault"},
      {"identity/subnet.json", "", "SUBNET_DEGRADED: ",
       "\nsubnets: UNKNOWN — SUBNET_DEGRADED: subnet store unreadable at ", "subnet_store_error"},
      {"identity/node.key", "", "NODE_KEY_FAIL: ", "\nconnection: no connection — ", "node_key_error"},
      {"identity/trust/access.json", "", "STORE_DEGRADED: access store unreadable at ",
       "\naccess: UNKNOWN — STORE_DEGRADED: access store unreadable at ", "store_errors/access"},
      {"identity/visibility.json", "", "STORE_DEGRADED: visibility store unreadable at ",
       "\nvisibility: UNKNOWN — STORE_DEGRADED: visibility store unreadable at ", "store_errors/visibility"},
      {"identity/trust/grants.json", "", "STORE_DEGRADED: grant store unreadable at ",
       "\ngrants: UNKNOWN — STORE_DEGRADED: grant store unreadable at ", "store_errors/grants"},
      {"identity/rotation-pending.json", "", "STORE_DEGRADED: rotation-pending store unreadable at ",
       "\nrotation-pending: UNKNOWN — STORE_DEGRADED: rotation-pending store unreadable at ",
       "store_errors/rotation-pending"},
      {"identity/trust/seals.json", "", "STORE_DEGRADED: seal store unreadable at ",
       "\nseals: UNKNOWN — STORE_DEGRADED: seal store unreadable at ", "store_errors/seals"},
      {"identity/trust/enrollments.json", "", "STORE_DEGRADED: enrollment store unreadable at ",
       "\nenrollments: UNKNOWN — STORE_DEGRADED: enrollment store unreadable at ", "store_errors/enrollments"},
      {"identity/trust/knocks.json", "", "STORE_DEGRADED: ", "\nknocks: UNKNOWN — STORE_DEGRADED: ",
       "store_errors/knocks"},
      {"serve/registry", "", "STORE_DEGRADED: serving registry unreadable at ",
       "\nserving: UNKNOWN — STORE_DEGRADED: serving registry unreadable at ", "store_errors/serving"},
      attachment_case(""),
      {"messages/index.db", "", emptied, emptied_line, "emptied_stores", {}, nullptr, {}, {}, false},
      {"identity/notifs.db", "", emptied, emptied_line, "emptied_stores", {}, nullptr, {}, {}, false},
      {"vunery/.registry", "", emptied, emptied_line, "emptied_stores", {}, nullptr, {}, {}, false},
      {"vunery/beta/spool.db", "", emptied, emptied_line, "emptied_stores", {}, nullptr, {}, {}, false},
  };
  for (const auto& c : cases) check_kept(c);
}

// A SQLite store that another process holds in a write transaction from before the
// daemon's start: the daemon starts, and a send that writes the store waits its busy
// budget and says which file is locked and what to do, not SQLite's bare words.
TEST(DamagedStoresE2E, AStoreAnotherProcessHoldsLockedNamesItsFileAndWhatToDo) {
  struct Held {
    const char* file;
    int code;  // the send's exit: a spool it cannot write fails it; the index only warns
  };
  for (const Held& c : {Held{"vunery/beta/spool.db", 1}, Held{"messages/index.db", 0}}) {
    SCOPED_TRACE(c.file);
    qel::e2e::TempHome h("qel-damage");
    ASSERT_TRUE(h.made());
    h.export_env(h.env(), {"QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN"});
    fs::create_directories(h.home / "vunery" / "beta");
    std::ofstream(h.home / "vunery" / "beta" / "info.json") << "{}";
    auto env = h.env();
    env["QEL_REGISTRY_BUSY_TIMEOUT_MS"] = "300";
    auto send = [&](const std::string& body) {
      return qel::e2e::run_child(qel::e2e::qel_options({"send", "beta"}, env, {"QEL_AGENT_ID", "QEL_ENDPOINT_ID"}),
                                 {body, true, true}, 60s);
    };
    ASSERT_TRUE(qel::store::spool::enqueue(h.home / "vunery" / "beta", "cli", "first"));
    ASSERT_TRUE(qel::store::msgid::assign(h.home, "beta", "cli", "first", 1, std::nullopt));
    // The holder writes in the store's own log, as any other SQLite client would.
    const fs::path file = h.home / c.file;
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS held (v)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::optional<qel::platform::ChildProcess> daemon;
    const int log = ::open((h.root / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    EXPECT_EQ(qel::e2e::start_daemon_logged(log, daemon), "") << slurp(h.root / "daemon.log");
    auto second = send("second");
    EXPECT_EQ(second.code, c.code) << second.err;
    EXPECT_NE(second.err.find(file.string() + ": database is locked — still locked after a wait of 300 ms: another "
                                              "process holds it. Stop that process (for this node's daemon, `qel "
                                              "node stop`) and try again"),
              std::string::npos)
        << second.err;
    sqlite3_close(holder);
    if (log >= 0) ::close(log);
    h.sweep();
    qel::e2e::kill_and_reap(daemon);
  }
}

}  // namespace
