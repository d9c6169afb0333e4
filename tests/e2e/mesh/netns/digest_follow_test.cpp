// Following a digest on the node that hosts the endpoint: B hosts beta, whose session
// listens for its messages and so notes each one in its digest. A follow begun on B,
// plain and in JSON, shows a message sent on B and then one sent from A across the
// link, each as it lands, with no other command asking for the digest meanwhile.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_home.hpp"
#include "e2e/mesh/netns/machines_netns.hpp"

namespace digest_follow_test {

using namespace std::chrono_literals;
using qel::e2e::eventually;
using qel::e2e::slurp;
namespace fs = std::filesystem;

// `qel endpoint digest beta --follow` on B, its output kept in a file.
struct Follow {
  fs::path out;
  std::optional<qel::platform::ChildProcess> child;
  std::string text() const { return slurp(out); }
};

class DigestFollowNetns : public qel::e2e::TwoMachinesNetns {
 protected:
  void TearDown() override {
    for (auto& f : follows_) qel::e2e::kill_and_reap(f.child);
    TwoMachinesNetns::TearDown();
  }

  // beta on B, its session a listener that takes each message live.
  fs::path host_listening_beta() {
    const auto src = qel::e2e::harness_adapter(b_.home, b_.home, "ls", qel::e2e::kListeningSession, false);
    EXPECT_EQ(run(b_, {"endpoint", "create", "beta", "--adapter", "ls"}).code, 0) << said();
    EXPECT_EQ(run(b_, {"endpoint", "start", "beta"}).code, 0) << said();
    EXPECT_TRUE(eventually([&] { return has(slurp(src / "listen.err"), "READY:beta\n"); }, 60s))
        << slurp(src / "listen.err") << said();
    return src;
  }

  Follow& follow(std::vector<std::string> args, const std::string& name) {
    const fs::path out = b_.home / (name + ".out");
    auto o = b_.command(std::move(args));
    o.env["NO_COLOR"] = "1";
    Follow& f = follows_.emplace_back(Follow{out, qel::e2e::spawn_to_file(std::move(o), out)});
    EXPECT_TRUE(f.child);
    return f;
  }

  // Whether every follow shows `text` within the bound.
  bool all_show(const std::string& text) {
    return eventually([&] {
      for (const auto& f : follows_)
        if (!has(f.text(), text)) return false;
      return true;
    }, 60s, 100ms);
  }
  std::string outputs() const {
    std::string all;
    for (const auto& f : follows_) all += "--- " + f.out.filename().string() + "\n" + f.text();
    return all;
  }

  std::vector<Follow> follows_;
};

TEST_F(DigestFollowNetns, AFollowShowsALocalAndACrossNodeMessageAsEachLands) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_NO_FATAL_FAILURE(start_b());
  ASSERT_NO_FATAL_FAILURE(join_by_address());
  const auto src = host_listening_beta();
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(a_sees("beta")) << said();

  // Something in the digest already, so that each follow's first document shows.
  ASSERT_EQ(run(b_, {"send", "beta"}, "before").code, 0) << said();
  ASSERT_TRUE(eventually([&] { return has(slurp(b_.endpoint_dir("beta") / "digest.log"), "before"); }, 60s))
      << slurp(src / "listen.err") << said();
  follow({"--json", "endpoint", "digest", "beta", "--follow"}, "json");
  follow({"endpoint", "digest", "beta", "--follow"}, "plain");
  ASSERT_TRUE(all_show("before")) << outputs() << said();

  auto local = run(b_, {"send", "beta"}, "localone");
  ASSERT_EQ(local.code, 0) << said();
  EXPECT_TRUE(has(local.err, "SENT:beta\n")) << said();
  EXPECT_TRUE(all_show("localone")) << outputs() << said();

  auto across = run(a_, {"send", beta_at()}, "fromnodea");
  ASSERT_EQ(across.code, 0) << said();
  EXPECT_TRUE(has(across.out + across.err, "SENT(WAN):beta@")) << said();
  EXPECT_FALSE(has(across.out + across.err, b_.id)) << said();  // named as the listing names it
  EXPECT_TRUE(all_show("fromnodea")) << outputs() << said();
}

}  // namespace digest_follow_test
