// What a hosted session holds: a harness the daemon starts, and a process that harness
// starts in turn, see only their terminal on the standard streams; none of the node's
// sockets (its QUIC datagrams among them), files or procfs reads reach them, nor does
// the brain hold the QUIC socket. Every descriptor the daemon and the brain keep is
// close-on-exec, so this holds for whatever they start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "e2e/adapter/adapter_home.hpp"

namespace {

namespace fs = std::filesystem;

struct Descriptor {
  std::string target;   // what /proc/<pid>/fd/<n> links to
  unsigned long flags;  // from fdinfo, octal
};

std::map<int, Descriptor> descriptors(pid_t pid) {
  std::map<int, Descriptor> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    int n = std::stoi(e.path().filename().string());
    auto target = fs::read_symlink(e.path(), ec);
    if (ec) continue;  // closed meanwhile
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(n));
    std::string key, value;
    unsigned long flags = 0;
    while (info >> key >> value)
      if (key == "flags:") flags = std::stoul(value, nullptr, 8);
    out[n] = {target.string(), flags};
  }
  return out;
}

// The socket inodes of the UDP table of this network namespace.
std::set<std::string> udp_sockets() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string field;
      for (int i = 0; i < 10 && row >> field; ++i) {
      }
      out.insert("socket:[" + field + "]");
    }
  }
  return out;
}

std::string cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

std::string show(const std::map<int, Descriptor>& fds) {
  std::string s;
  for (const auto& [n, d] : fds) s += "  " + std::to_string(n) + " -> " + d.target + "\n";
  return s;
}

class HostedDescriptors : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.t.made()); }
  void TearDown() override { (void)h_.qel({"node", "stop", "--force"}); }

  qel::e2e::AdapterHome h_{"qel-hfd"};
};

TEST_F(HostedDescriptors, ASessionAndItsChildrenHoldOnlyTheirTerminal) {
  // A harness that starts a child of its own, then idles as the session process.
  const auto src = h_.t.root / "src" / "holder";
  const auto child_pid = h_.t.root / "child.pid";
  fs::create_directories(src);
  std::ofstream(src / "run.sh") << "sleep 2147483647 &\necho $! > '" << child_pid.string()
                                << "'\nexec sleep 2147483647\n";
  std::ofstream(src / "manifest.toml") << "[adapter]\nname = \"holder\"\nkind = \"harness\"\nversion = \"1\"\n"
                                          "min_qel_core_version = \"0.1\"\n\n[session.self]\n"
                                          "command = \"sh {adapter_dir}/run.sh {id}\"\n";
  ASSERT_EQ(h_.qel({"adapter", "add", src.string()}).code, 0);
  ASSERT_EQ(h_.qel({"endpoint", "create", "alpha"}).code, 0);
  auto started = h_.qel({"endpoint", "start", "alpha"});
  ASSERT_EQ(started.code, 0) << started.err;
  auto at = started.err.find(" pid=");
  ASSERT_NE(at, std::string::npos) << started.err;
  const pid_t session = std::stoi(started.err.substr(at + 5));
  pid_t child = 0;
  ASSERT_TRUE(qel::e2e::eventually([&] {
    std::ifstream in(child_pid);
    return static_cast<bool>(in >> child) && child > 0;
  }));
  // The session has exec'd its idle program, so the shell's own script is closed.
  ASSERT_TRUE(qel::e2e::eventually([&] { return cmdline(session).starts_with("sleep "); })) << cmdline(session);

  pid_t daemon = 0, brain = 0;
  ASSERT_TRUE(qel::e2e::eventually([&] {
    for (pid_t p : h_.t.processes()) {
      auto cmd = cmdline(p);
      if (cmd.find(" daemon run") != std::string::npos) daemon = p;
      if (cmd.find(" daemon brain") != std::string::npos) brain = p;
    }
    return daemon > 0 && brain > 0;
  }));

  // The node's QUIC endpoint is up: the daemon holds a UDP socket.
  std::set<std::string> node_udp;
  ASSERT_TRUE(qel::e2e::eventually([&] {
    for (const auto& [n, d] : descriptors(daemon))
      if (udp_sockets().count(d.target)) node_udp.insert(d.target);
    return !node_udp.empty();
  })) << show(descriptors(daemon));

  for (pid_t p : {session, child}) {
    SCOPED_TRACE(cmdline(p));
    auto fds = descriptors(p);
    ASSERT_FALSE(fds.empty());
    for (const auto& [n, d] : fds) {
      EXPECT_LE(n, 2) << show(fds);
      // The shell gives a background job /dev/null for its input.
      EXPECT_TRUE(d.target.starts_with("/dev/pts/") || d.target == "/dev/null") << show(fds);
    }
  }

  // Whatever the daemon and the brain keep open past the standard streams goes no
  // further than themselves.
  for (pid_t p : {daemon, brain}) {
    SCOPED_TRACE(cmdline(p));
    auto fds = descriptors(p);
    for (const auto& [n, d] : fds) {
      if (n <= 2) continue;
      EXPECT_TRUE(d.flags & O_CLOEXEC) << n << " -> " << d.target;
    }
  }
  for (const auto& [n, d] : descriptors(brain)) EXPECT_FALSE(node_udp.count(d.target)) << n << " -> " << d.target;
}

}  // namespace
