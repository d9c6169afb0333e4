// A running daemon that found one of its state files damaged says so once in its log;
// `qel node status` then says it too, in text and JSON, and the file stays as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "e2e/e2e_home.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::slurp;

TEST(DamagedStoresE2E, ARunningDaemonsStatusNamesEachDamagedStore) {
  struct Case {
    const char* file;     // under the state home
    std::string damaged;  // its bytes
    const char* logged;   // the daemon's word for it
    std::string line;     // how the status text begins to say it
    const char* key;      // the status JSON's key for it
  } cases[] = {
      {"identity/roster.json", R"({"members": [{"pubkey_hex": ")", "ROSTER_DEGRADED: ",
       "\nroster: UNKNOWN — ROSTER_DEGRADED: roster unreadable at ", "roster_store_error"},
      {"daemon.json", "{\"relay\": \"disabled\",\n  \"pulse_period_ms\": }", "DAEMON_CONFIG_UNUSABLE: ", "\nconfig: ",
       "config_fault"},
      {"identity/subnet.json", R"({"subnets": [{"name": "lab", "seed_hex": ")" + std::string(40, 'a'),
       "SUBNET_DEGRADED: ", "\nsubnets: UNKNOWN — SUBNET_DEGRADED: subnet store unreadable at ", "subnet_store_error"},
      {"identity/node.key", "not a key\n", "NODE_KEY_FAIL: ", "\nconnection: no connection — ", "node_key_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    qel::e2e::TempHome h("qel-damage");
    ASSERT_TRUE(h.made());
    h.export_env(h.env(), {"QEL_AGENT_ID", "QEL_ENDPOINT_ID", "QEL_API_TOKEN"});
    const fs::path file = h.home / c.file;
    fs::create_directories(file.parent_path());
    {
      const mode_t m = ::umask(077);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << c.damaged;
      ::umask(m);
    }
    auto o = qel::e2e::qel_options({"node", "run"}, h.env(), {"QEL_AGENT_ID", "QEL_ENDPOINT_ID"});
    o.null_stdio = true;
    o.new_process_group = true;
    auto child = qel::platform::spawn(o);
    ASSERT_TRUE(child) << child.error().text;
    std::optional<qel::platform::ChildProcess> daemon(std::move(*child));
    auto log = [&] { return slurp(h.home / "logs" / "daemon.stderr.log"); };
    EXPECT_TRUE(eventually([&] { return qel::client::is_running() && log().find(c.logged) != std::string::npos; }))
        << log();

    auto status = [&](std::vector<std::string> args) {
      return qel::e2e::run_child(qel::e2e::qel_options(std::move(args), h.env()), {std::nullopt, true, true}, 60s);
    };
    auto text = status({"node", "status"});
    EXPECT_EQ(text.code, 0) << text.trouble << text.err;
    EXPECT_TRUE(text.out.starts_with("daemon: running")) << text.out;
    EXPECT_NE(text.out.find(c.line), std::string::npos) << text.out;
    auto json = status({"node", "status", "--json"});
    EXPECT_EQ(json.code, 0) << json.trouble << json.err;
    auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.out;
    EXPECT_EQ(doc.value("running", false), true) << json.out;
    EXPECT_FALSE(doc.value(c.key, std::string()).empty()) << json.out;

    EXPECT_EQ(slurp(file), c.damaged) << "the damaged file is left as it was";
    h.sweep();
    qel::e2e::kill_and_reap(daemon);
  }
}

}  // namespace
