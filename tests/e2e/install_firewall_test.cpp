// `qel install` beside a running daemon on a machine whose host table admits any TCP
// and drops every UDP datagram: the machine is a network namespace of the test's own,
// the daemon runs in it as root, and the fix install prints is run there as a user
// pastes it, after which a datagram to the daemon's port gets through.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/e2e_home.hpp"
#include "support/tools.hpp"

namespace qel::e2e {
namespace {

Ran run(const std::string& program, std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = program;
  o.args = std::move(args);
  return run_child(o, {std::nullopt, true, true}, 30s);
}

class InstallFirewall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the namespace and its firewall need root";
    if (auto why = test::missing_tool({"ip", "nft"})) GTEST_SKIP() << *why;
    ASSERT_TRUE(h_.made());
    ns_ = "qelinst" + std::to_string(::getpid());
    if (run(test::tool("ip"), {"netns", "add", ns_}).code != 0)
      GTEST_SKIP() << "network namespaces cannot be made here";
    made_ = true;
    ASSERT_EQ(in_ns({"ip", "link", "set", "lo", "up"}).code, 0);
    auto t = in_ns({"nft", "table inet hostfw { chain in { type filter hook input priority 0; policy drop; tcp dport "
                           "0-65535 accept; meta l4proto udp counter drop; }; }"});
    ASSERT_EQ(t.code, 0) << t.err;
  }
  void TearDown() override {
    test::stop_daemon_group(daemon_, 20s);
    h_.sweep();
    if (made_) (void)run(test::tool("ip"), {"netns", "del", ns_});
  }

  Ran in_ns(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"netns", "exec", ns_, "env", "PATH=" + test::path_with_system_dirs()});
    return run(test::tool("ip"), std::move(argv));
  }
  // qel in the namespace, in the test's home.
  platform::SpawnOptions qel_in_ns(std::vector<std::string> args) {
    auto o = qel_options(std::move(args), h_.env(), {"QEL_INSTALL_NO_FIREWALL"});
    // Its firewall code, and the fix it prints, run nft by name.
    o.args.insert(o.args.begin(), {"netns", "exec", ns_, "env", "PATH=" + test::path_with_system_dirs(), o.program});
    o.program = test::tool("ip");
    return o;
  }
  // The packets a counter of `table`'s chain `in` counted.
  std::int64_t counted(const std::string& table) {
    auto r = in_ns({"nft", "-j", "list", "chain", "inet", table, "in"});
    if (r.code != 0) return -1;
    try {
      const auto doc = nlohmann::json::parse(r.out);
      for (const auto& o : doc.at("nftables"))
        if (o.contains("rule"))
          for (const auto& e : o.at("rule").at("expr"))
            if (e.contains("counter")) return e.at("counter").at("packets").get<std::int64_t>();
    } catch (const std::exception&) {
    }
    return -1;
  }
  // One datagram to 127.0.0.1:`port` from a socket made in the namespace.
  bool send_to(std::uint16_t port) {
    bool sent = false;
    std::thread t([&] {
      platform::Fd ns(::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
      platform::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sent = s.valid() && ::sendto(s.get(), "knock", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 5;
    });
    t.join();
    return sent;
  }

  TempHome h_{"qel-install-fw"};
  std::string ns_;
  bool made_ = false;
  std::optional<platform::ChildProcess> daemon_;
};

TEST_F(InstallFirewall, ReportsTheDaemonsBlockedVerdictWithAFixThatLetsADatagramThrough) {
  auto o = qel_in_ns({"node", "run"});
  o.null_stdio = true;
  o.new_process_group = true;
  auto child = platform::spawn(o);
  ASSERT_TRUE(child) << child.error().text;
  daemon_.emplace(std::move(*child));

  // The daemon's verdict, once it has bound its port.
  const fs::path record = h_.home / "identity" / "inbound.json";
  nlohmann::json verdict;
  ASSERT_TRUE(eventually(
      [&] {
        try {
          verdict = nlohmann::json::parse(slurp(record));
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      60s))
      << slurp(h_.home / "logs" / "daemon.stderr.log");
  ASSERT_EQ(verdict.value("verdict", ""), "blocked") << verdict.dump();
  std::smatch m;
  const std::string fix = verdict.value("fix", "");
  ASSERT_TRUE(std::regex_match(fix, m, std::regex(R"(nft insert rule inet hostfw in udp dport (\d+) accept   # run elevated)")))
      << fix;
  const std::string port = m[1];

  // Install as root reports that verdict with its fix on a line of its own, and writes
  // no rule.
  const std::string tables = in_ns({"nft", "list", "tables"}).out;
  const fs::path dir = h_.root / "installed";
  auto r = run_child(qel_in_ns({"install", "--dir", dir.string(), "--no-path"}), {std::nullopt, true, true}, 120s);
  ASSERT_EQ(r.code, 0) << r.err << r.trouble;
  EXPECT_EQ(r.err, "INSTALL_FIREWALL_SKIPPED: nftables (table inet hostfw, chain in, rule handle 3) is active and "
                   "does not admit inbound UDP to port " +
                       port +
                       ", the one the daemon bound \u2014 qel changes no table but its own, so the ruleset was left "
                       "exactly as it was. Run:\n  " +
                       fix + "\n");
  EXPECT_EQ(r.out, "INSTALL_OK: placed " + (dir / "qel").string() + "\nqel install: in THIS terminal invoke it as " +
                       (dir / "qel").string() + "; to update it later, run `qel update fetch --apply` (it fetches the newest signed release and installs it)\n");
  EXPECT_EQ(in_ns({"nft", "list", "tables"}).out, tables);

  // A table that counts what every filter before it let through to the port.
  ASSERT_EQ(in_ns({"nft", "table inet watch { chain in { type filter hook input priority 10; udp dport " + port +
                              " counter; }; }"})
                .code,
            0);
  const auto port_number = static_cast<std::uint16_t>(std::stoi(port));
  const std::int64_t dropped = counted("hostfw");
  ASSERT_TRUE(send_to(port_number));
  EXPECT_TRUE(eventually([&] { return counted("hostfw") > dropped; }, 20s)) << "the host table drops it";
  EXPECT_EQ(counted("watch"), 0);

  // The printed fix line, pasted into a shell as it stands.
  const std::string line = r.err.substr(r.err.find("\n  ") + 3, r.err.size() - r.err.find("\n  ") - 4);
  const fs::path script = h_.root / "fix.sh";
  std::ofstream(script) << line << "\n";
  auto ran = in_ns({"sh", script.string()});
  ASSERT_EQ(ran.code, 0) << line << "\n" << ran.err;
  ASSERT_TRUE(send_to(port_number));
  EXPECT_TRUE(eventually([&] { return counted("watch") >= 1; }, 20s)) << "the datagram gets through to the port";
}

}  // namespace
}  // namespace qel::e2e
