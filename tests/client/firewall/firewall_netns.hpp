// The network namespace fixture of the firewall tests: nft and ip pointed into a
// namespace of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/firewall/nft.hpp"
#include "client/firewall/udp_rule.hpp"
#include "platform/fd.hpp"
#include "support/env.hpp"
#include "support/tools.hpp"

namespace qel::client {

// A network namespace of this test's own with nft pointed into it; skipped where
// either cannot be had. Every elevation is the seam's, never this process's.
class FirewallNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::missing_tool({"ip", "nft"})) GTEST_SKIP() << *why;
    ns_ = "qelfw" + std::to_string(::getpid());
    if (std::system((shell_path_ + "ip netns add " + ns_ + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "network namespaces cannot be made here";
    made_ = true;
    if (!in_ns("nft list ruleset")) GTEST_SKIP() << "nft does not work in a network namespace here";
    firewall::set_command_prefix(ns_prefix());
    firewall::set_elevation_override(false);
  }
  void TearDown() override {
    firewall::set_command_prefix({});
    firewall::set_elevation_override(std::nullopt);
    if (made_) (void)std::system((shell_path_ + "ip netns del " + ns_ + " >/dev/null 2>&1").c_str());
  }
  // What the firewall code runs nft after: the namespace, with a PATH that finds it.
  std::vector<std::string> ns_prefix() const {
    return {test::tool("ip"), "netns", "exec", ns_, "env", "PATH=" + test::path_with_system_dirs()};
  }
  bool in_ns(const std::string& cmd) const {
    return std::system((shell_path_ + "ip netns exec " + ns_ + " " + cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string listing() const {
    auto r = firewall::run_nft({"-j", "list", "ruleset"});
    return r ? r->out : std::string();
  }
  // A host table of its own, as a distribution or an administrator keeps one, that
  // drops `what` on the input hook.
  void filter_input(const std::string& what) const {
    ASSERT_TRUE(in_ns("nft add table inet testfw"));
    ASSERT_TRUE(in_ns("nft 'add chain inet testfw input { type filter hook input priority 0 ; policy accept ; }'"));
    ASSERT_TRUE(in_ns("nft add rule inet testfw input " + what + " drop"));
  }
  store::InboundVerdict probe(std::uint16_t port) const { return firewall::udp_rule_verdict(firewall::query_udp_rule(), port); }
  // `text` run by sh in the namespace as a user pastes it, from a file.
  bool in_shell(const std::string& text) const {
    const std::string file = "/tmp/" + ns_ + "-fix.sh";
    std::ofstream(file) << text << "\n";
    const bool ok = in_ns("sh " + file);
    std::remove(file.c_str());
    return ok;
  }
  // The packets the host table's drop rule counted.
  std::int64_t dropped_count() const {
    auto r = firewall::run_nft({"-j", "list", "chain", "inet", "hostfw", "in"});
    if (!r || r->code != 0) return -1;
    try {
      const auto doc = nlohmann::json::parse(r->out);
      for (const auto& o : doc.at("nftables"))
        if (o.contains("rule"))
          for (const auto& e : o["rule"].at("expr"))
            if (e.contains("counter")) return e["counter"].at("packets").get<std::int64_t>();
    } catch (const std::exception&) {
    }
    return -1;
  }

  // A socket bound to 127.0.0.1 inside the namespace, and one to send to it from there.
  struct NsUdp {
    platform::Fd rx, tx;
    std::uint16_t port = 0;
    bool send(const std::string& text) const {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      return ::sendto(tx.get(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
             static_cast<ssize_t>(text.size());
    }
    std::optional<std::string> take(std::chrono::milliseconds bound) const {
      pollfd p{rx.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
      char buf[512];
      const auto n = ::recv(rx.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) return std::nullopt;
      return std::string(buf, static_cast<std::size_t>(n));
    }
  };
  // Sockets live in the namespace they were made in, whichever thread uses them.
  bool udp_in_ns(NsUdp& out) const {
    bool ok = false;
    std::thread maker([&] {
      platform::Fd ns(::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns.valid() || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
      out.rx = platform::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      out.tx = platform::Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof at;
      if (!out.rx.valid() || !out.tx.valid() || ::bind(out.rx.get(), reinterpret_cast<sockaddr*>(&at), len) != 0 ||
          ::getsockname(out.rx.get(), reinterpret_cast<sockaddr*>(&at), &len) != 0)
        return;
      out.port = ntohs(at.sin_port);
      ok = true;
    });
    maker.join();
    return ok;
  }

  std::string ns_;
  // Before a command line the shell runs: a PATH that finds ip and nft.
  const std::string shell_path_ = "PATH='" + test::path_with_system_dirs() + "' ";
  bool made_ = false;
  test::ScopedEnv unset_{"QEL_INSTALL_NO_FIREWALL", nullptr};
};

}  // namespace qel::client
