// Finding a peer by key alone: the machine-local discovery directory, the address
// cache, and candidates tried one after another.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "net/quic/quic.hpp"
#include "net/quic/quic_test_util.hpp"
#include "support/env.hpp"
#include "support/temp_home.hpp"

namespace qel::net::quic {
namespace {

using namespace testing;
using proto::identity::generate_keypair;
namespace fs = std::filesystem;

// Each test announces into a runtime directory of its own.
class Discovery : public ::testing::Test {
 protected:
  // Declared ahead of env, whose initialiser reads this path: members are built in the order they
  // are declared, so swapping the two would read a directory not yet made.
  qel::test::TempDir dir{"qel-disc"};
  qel::test::ScopedEnv env{"XDG_RUNTIME_DIR", dir.path().string().c_str()};

  // Port 0 lets the kernel pick a free port, so a test learns the real one from local_addrs()
  // after the bind.
  BindConfig announced(const proto::identity::KeyPair& key, std::vector<std::string> addrs = {"127.0.0.1:0"}) {
    auto c = loopback_config(key);
    c.bind_addrs = std::move(addrs);
    c.discovery = true;
    return c;
  }
  // Listing throws if the directory does not exist, so call this only once an endpoint has
  // announced itself. The order of the entries is unspecified.
  std::vector<fs::path> files() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir.path() / "qel-core" / "mesh-discovery")) out.push_back(e.path());
    return out;
  }
};

// The accept runs on a thread of its own because the dial blocks the caller. The join comes before
// the return, so the caller may read `accepted` without a lock; after a failed dial it still waits
// for the accept to end.
Result<Connection> accept_while(Endpoint& server, const std::function<Result<Connection>()>& dial,
                                std::optional<Result<Connection>>& accepted) {
  std::thread acceptor([&] { accepted = server.accept(soon()); });
  auto r = dial();
  acceptor.join();
  return r;
}

TEST_F(Discovery, ConnectsByKeyAlone) {
  auto server = Endpoint::bind(announced(generate_keypair()));
  auto client = Endpoint::bind(announced(generate_keypair()));
  ASSERT_TRUE(server && client);
  std::optional<Result<Connection>> accepted;
  // With no addresses passed, the key is all the dial has to go on, so the address checked below
  // has to come from the server's announcement.
  auto conn = accept_while(*server, [&] { return client->connect(server->id(), {}, "qel-core/net/0", soon()); },
                           accepted);
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_TRUE(*accepted);
  EXPECT_EQ(conn->remote_addr(), server->local_addrs()[0]);
}

TEST_F(Discovery, AnnouncesLoopbackAddressesPrivatelyAndWithdrawsOnClose) {
  auto server = Endpoint::bind(announced(generate_keypair(), {"0.0.0.0:0", "[::1]:0"}));
  ASSERT_TRUE(server) << server.error().text;
  auto listed = files();
  ASSERT_EQ(listed.size(), 1u);
  // rfind with position 0 matches only at the start, so this is a prefix test: the name begins
  // with the node's id in hex and a dot.
  EXPECT_EQ(listed[0].filename().string().rfind(server->id_hex() + ".", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::stat(listed[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream file(listed[0]);
  std::string body((std::istreambuf_iterator<char>(file)), {});
  auto addrs = server->local_addrs();
  // The last colon is the one to cut at, since an IPv6 address holds others: "[::1]:4433" gives
  // "4433".
  auto port = [](const std::string& a) { return a.substr(a.rfind(':') + 1); };
  // The unspecified IPv4 bind is announced as its loopback address.
  EXPECT_EQ(body, "127.0.0.1:" + port(addrs[0]) + "\n[::1]:" + port(addrs[1]) + "\n");

  // The endpoint object outlives its close, so the entry has to go by the close itself and not by
  // the destructor.
  server->close();
  EXPECT_TRUE(files().empty());
  auto client = Endpoint::bind(announced(generate_keypair()));
  ASSERT_TRUE(client);
  // The dial goes on looking until its deadline, so a short one keeps this failing case quick.
  auto r = client->connect(server->id(), {}, "qel-core/net/0", in(std::chrono::milliseconds(700)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::TimedOut);
  EXPECT_EQ(r.error().text, "no address found for endpoint " + server->id_hex());
}

// A process killed before it could withdraw leaves its file: readers skip it and
// remove it, and so does the next announcement of the same node.
TEST_F(Discovery, EntriesOfDeadProcessesAreIgnoredAndRemoved) {
  // This yields the pid of a process that is certainly dead. The child leaves through _exit, which
  // runs none of the exit handlers or static destructors it shares with the test, and waitpid
  // reaps it, as an unreaped child would still hold its pid.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  auto key = generate_keypair();
  auto server = Endpoint::bind(announced(key));
  ASSERT_TRUE(server) << server.error().text;
  const fs::path base = dir.path() / "qel-core" / "mesh-discovery";
  // Named as an announcement of the server's own id, but with the dead child's pid in the middle
  // part.
  const fs::path stale = base / (server->id_hex() + "." + std::to_string(child) + ".0");
  // The temporary stream is destroyed at the end of the statement, so the entry is written out and
  // closed before anyone looks for it.
  std::ofstream(stale) << "127.0.0.1:9\n";
  auto client = Endpoint::bind(announced(generate_keypair()));
  ASSERT_TRUE(client);
  std::optional<Result<Connection>> accepted;
  auto conn = accept_while(*server, [&] { return client->connect(server->id(), {}, "qel-core/net/0", soon()); },
                           accepted);
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(conn->remote_addr(), server->local_addrs()[0]);
  EXPECT_FALSE(fs::exists(stale)) << "the reader removes a dead process's entry";

  std::ofstream(stale) << "127.0.0.1:9\n";
  // No dial follows this bind, so only the announcement can have removed the entry written again
  // above.
  auto again = Endpoint::bind(announced(key));
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_FALSE(fs::exists(stale)) << "announcing the node again clears what a killed run left";
}

TEST_F(Discovery, ADialWaitsForAPeerThatComesUpLater) {
  auto key = generate_keypair();
  auto client = Endpoint::bind(announced(generate_keypair()));
  ASSERT_TRUE(client);
  std::optional<Result<Connection>> conn;
  std::thread dialler([&] { conn = client->connect(key.public_key().bytes(), {}, "qel-core/net/0", soon()); });
  // Gives the dial time to look and find nothing, so that the server's entry appears while it is
  // already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto server = Endpoint::bind(announced(key));
  ASSERT_TRUE(server);
  auto accepted = server->accept(soon());
  dialler.join();
  ASSERT_TRUE(*conn) << (*conn).error().text;
  EXPECT_TRUE(accepted);
}

TEST_F(Discovery, RememberedAddressesServeWithoutDiscovery) {
  auto server = Endpoint::bind(loopback_config(generate_keypair()));
  auto client = Endpoint::bind(loopback_config(generate_keypair()));
  ASSERT_TRUE(server && client);
  // Neither endpoint was set up through announced(), and the dial below passes no addresses, so it
  // depends on what is remembered here.
  client->remember_addrs(server->id(), server->local_addrs());
  std::optional<Result<Connection>> accepted;
  auto conn = accept_while(*server, [&] { return client->connect(server->id(), {}, "qel-core/net/0", soon()); },
                           accepted);
  ASSERT_TRUE(conn) << conn.error().text;
}

TEST_F(Discovery, ASilentCandidateDoesNotHoldUpTheNext) {
  // A bound UDP socket that never answers comes first.
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket stays open until the dial is over: datagrams to a closed port can draw an ICMP
  // error, and the candidate would then no longer be silent.
  std::string dead = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto server = Endpoint::bind(loopback_config(generate_keypair()));
  auto client = Endpoint::bind(loopback_config(generate_keypair()));
  ASSERT_TRUE(server && client);
  std::optional<Result<Connection>> accepted;
  auto conn = accept_while(
      *server, [&] { return client->connect(server->id(), {dead, server->local_addrs()[0]}, "qel-core/net/0", soon()); },
      accepted);
  ::close(silent);
  ASSERT_TRUE(conn) << conn.error().text;
  // The silent address was listed first, so ending up at this one shows that the dial moved on
  // within its single deadline.
  EXPECT_EQ(conn->remote_addr(), server->local_addrs()[0]);
}

}  // namespace
}  // namespace qel::net::quic
