// Machines for process-level tests and benches: network namespaces of their own, each
// with a veth into one bridge that lives in one more namespace, so that the daemons in
// them share a local network (multicast included) and nothing else. Named after this
// process so parallel runs never meet; removed when the object goes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "support/tools.hpp"

namespace qel::e2e {

inline Ran ip(std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.program = test::tool("ip");
  o.args = std::move(args);
  return run_child(o, {std::nullopt, true, true}, std::chrono::seconds(20));
}

// Machines in network namespaces of their own, each with a veth into a bridge that
// lives in one more namespace: A at 10.77.0.1, B at 10.77.0.2, C at 10.77.0.3 and so on,
// each with its loopback up. Named after this process so parallel runs never meet. A
// test of them is skipped where test::missing_tool says of ip, tc or nft.
class LinkedNamespaces {
 public:
  LinkedNamespaces() {
    static std::atomic<int> serial{0};
    tag_ = std::to_string(::getpid()) + "x" + std::to_string(serial++);
    lan_ = "qel-" + tag_ + "-lan";
    bridge_ = "qbr" + tag_;
  }
  ~LinkedNamespaces() { remove(); }
  LinkedNamespaces(const LinkedNamespaces&) = delete;
  LinkedNamespaces& operator=(const LinkedNamespaces&) = delete;

  // Empty when every namespace and link is up; else what failed.
  std::string make(int machines = 2) {
    for (int i = 0; i < machines; ++i) {
      const std::string letter(1, static_cast<char>('a' + i));
      names.push_back("qel-" + tag_ + "-" + letter);
      veths.push_back("q" + letter + tag_);
      ports_.push_back("p" + letter + tag_);
    }
    a = names[0];
    b = names[1];
    veth_b = veths[1];
    // Link-local multicast is flooded by a bridge anyway; with snooping off so is ff02::fb.
    std::vector<std::vector<std::string>> steps = {
        {"netns", "add", lan_},
        {"-n", lan_, "link", "add", bridge_, "type", "bridge", "mcast_snooping", "0"},
        {"-n", lan_, "link", "set", bridge_, "up"},
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string addr = "10.77.0." + std::to_string(i + 1) + "/24";
      std::vector<std::vector<std::string>> more = {
          {"netns", "add", names[i]},
          {"link", "add", veths[i], "type", "veth", "peer", "name", ports_[i]},
          {"link", "set", veths[i], "netns", names[i]},
          {"link", "set", ports_[i], "netns", lan_},
          {"-n", lan_, "link", "set", ports_[i], "master", bridge_},
          {"-n", lan_, "link", "set", ports_[i], "up"},
          {"-n", names[i], "addr", "add", addr, "dev", veths[i]},
          {"-n", names[i], "link", "set", "lo", "up"},
          {"-n", names[i], "link", "set", veths[i], "up"},
      };
      steps.insert(steps.end(), more.begin(), more.end());
    }
    for (const auto& s : steps) {
      auto r = ip(s);
      made_ = true;
      if (r.code != 0) {
        std::string line = "ip";
        for (const auto& w : s) line += " " + w;
        auto why = r.err.empty() ? r.trouble : r.err.substr(0, r.err.find('\n'));
        return line + ": " + why;
      }
    }
    return "";
  }

  bool set_b_link(bool up) { return ip({"-n", b, "link", "set", veth_b, up ? "up" : "down"}).code == 0; }

  // Machine `i` drops every frame that comes from the machines `from` (told by their
  // links' hardware addresses, so IPv4 and IPv6 alike: nothing they answer reaches it),
  // by a table of the test's own in its namespace; with `from` empty, none any more.
  // Empty when done, else what failed.
  std::string drop_frames_from(std::size_t i, const std::vector<std::size_t>& from) {
    const std::string table = "qel_test_cut";
    (void)nft(i, {"delete", "table", "inet", table});
    if (from.empty()) return "";
    std::string macs;
    for (auto j : from) {
      auto mac = hw_address(j);
      if (mac.empty()) return "no hardware address for " + veths[j];
      macs += (macs.empty() ? "" : ", ") + mac;
    }
    const std::vector<std::vector<std::string>> steps = {
        {"add", "table", "inet", table},
        {"add", "chain", "inet", table, "in", "{ type filter hook input priority -10 ; policy accept ; }"},
        {"add", "rule", "inet", table, "in", "ether", "saddr", "{ " + macs + " }", "drop"},
    };
    for (const auto& s : steps)
      if (auto r = nft(i, s); r.code != 0) {
        std::string line = "nft";
        for (const auto& w : s) line += " " + w;
        return line + ": " + (r.err.empty() ? r.trouble : r.err);
      }
    return "";
  }

  // The hardware address of machine `i`'s link; empty when it cannot be read.
  std::string hw_address(std::size_t i) {
    const std::string text = ip({"-n", names[i], "-o", "link", "show", "dev", veths[i]}).out;
    const std::string word = "link/ether ";
    const auto at = text.find(word);
    if (at == std::string::npos) return "";
    return text.substr(at + word.size(), text.find(' ', at + word.size()) - at - word.size());
  }

  void remove() {
    if (!made_) return;
    // Each namespace takes its end of the veth pairs with it.
    for (const auto& n : names) (void)ip({"netns", "del", n});
    (void)ip({"netns", "del", lan_});
    made_ = false;
  }

  std::vector<std::string> names, veths;
  std::string a, b, veth_b;

 private:
  // nft(8) inside machine `i`'s namespace.
  Ran nft(std::size_t i, std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", names[i], test::tool("nft")});
    return ip(std::move(args));
  }

  std::string tag_, lan_, bridge_;
  std::vector<std::string> ports_;
  bool made_ = false;
};

}  // namespace qel::e2e
