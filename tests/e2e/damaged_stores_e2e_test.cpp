// A running daemon that found one of its state files damaged (garbled, cut short, or
// valid JSON of the wrong shape) says so once in its log; `qel node status` then says
// it too, in text and JSON, and the file stays as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "crypto/hashing.hpp"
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
};

// A subnet this node holds, so that the daemon has members to record.
const std::pair<const char*, std::string> kLab = {
    "identity/subnet.json", R"({"subnets": [{"name": "lab", "seed_hex": ")" + std::string(40, 'a') +
                                R"(", "epoch": 0, "created": "1700000000"}]})"};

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
  EXPECT_FALSE(holder.value(key.substr(slash == std::string::npos ? 0 : slash + 1), std::string()).empty())
      << json.out;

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
  EXPECT_EQ(slurp(file), c.damaged) << "the damaged file is left as it was";
  EXPECT_EQ(qel::crypto::hashing::sha256_hex(slurp(file)), sha);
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
  };
  for (const auto& c : cases) check_kept(c);
}

}  // namespace
