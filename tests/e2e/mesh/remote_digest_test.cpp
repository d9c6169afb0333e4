// Reading the digest of an endpoint on another node: A's `qel endpoint digest
// id@node` goes through A's daemon to B, whose brain asks B's digest hub and answers
// with the snapshot; A prints exactly what B would. B's access rules decide who may.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "e2e/mesh/pump_nodes.hpp"

namespace {

using namespace std::chrono_literals;

class RemoteDigest : public qel::e2e::TwoNodes {
 protected:
  void records_on_b(const std::string& id, const std::vector<std::string>& lines) {
    auto dir = b_.endpoint_dir(id);
    std::ofstream out(dir / "digest.log", std::ios::app);
    for (const auto& l : lines) out << l << "\n";
    std::ofstream(dir / ".idle");
  }
};

TEST_F(RemoteDigest, APullsTheDigestOfAnEndpointOnB) {
  ASSERT_NO_FATAL_FAILURE(pair_up());
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "beta"}).code, 0);
  ASSERT_EQ(qel_on(b_, {"endpoint", "create", "quiet"}).code, 0);
  ASSERT_TRUE(a_lists("beta")) << a_.log() << "\n" << b_.log();
  ASSERT_TRUE(a_lists("quiet")) << a_.log() << "\n" << b_.log();
  records_on_b("beta", {R"({"role":"input","text":"first ask"})", R"({"role":"agent","text":"first answer"})",
                        R"({"role":"input","text":"second ask"})", R"({"role":"tool","tool":{"name":"Read","arg":"a.txt"}})"});
  const std::string node = b_.id.substr(0, 12);
  const std::string at = "beta@" + node;

  // What B itself shows is what A gets.
  auto there = qel_on(b_, {"endpoint", "digest", "beta"});
  ASSERT_EQ(there.code, 0) << there.err;
  auto text = qel_on(a_, {"endpoint", "digest", at});
  EXPECT_EQ(text.code, 0) << text.err << "\n" << b_.log();
  EXPECT_EQ(text.out, there.out);
  EXPECT_EQ(text.out, "» first ask\n  first answer\n» second ask\n  used: Read(a.txt)\n");
  EXPECT_NE(text.err.find("DIGEST:" + at + " version="), std::string::npos) << text.err;

  // The window and the cursor travel too.
  auto last = qel_on(a_, {"endpoint", "digest", at, "--last", "1", "--json"});
  ASSERT_EQ(last.code, 0) << last.err;
  auto j = nlohmann::json::parse(last.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << last.out;
  ASSERT_EQ(j["turns"].size(), 1u) << last.out;
  EXPECT_EQ(j["turns"][0]["input"], "second ask");
  auto after = qel_on(a_, {"endpoint", "digest", at, "--after", "2"});
  EXPECT_EQ(after.out, "» second ask\n  used: Read(a.txt)\n") << after.err;

  auto quiet = qel_on(a_, {"endpoint", "digest", "quiet@" + node});
  EXPECT_EQ(quiet.code, 1);
  EXPECT_NE(quiet.err.find("NO_DIGEST:quiet@" + node + " has no activity buffer on "), std::string::npos) << quiet.err;

  auto nowhere = qel_on(a_, {"endpoint", "digest", "nosuch@" + node});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_NE(nowhere.err.find("NO_ROUTE:nosuch@" + node + " — no visible instance of that endpoint on another node"),
            std::string::npos)
      << nowhere.err;

  // An address naming A itself is read on A, once A's own registry lists the endpoint,
  // and its notes name the bare id.
  ASSERT_EQ(qel_on(a_, {"endpoint", "create", "alpha"}).code, 0);
  {
    std::ofstream(a_.endpoint_dir("alpha") / "digest.log") << R"({"role":"input","text":"at home"})" << "\n";
    std::ofstream(a_.endpoint_dir("alpha") / ".idle");
  }
  qel::e2e::Ran home;
  EXPECT_TRUE(qel::e2e::eventually(
      [&] {
        home = qel_on(a_, {"endpoint", "digest", "alpha@" + a_.id.substr(0, 12)});
        return home.code == 0;
      },
      60s, 250ms))
      << home.err;
  EXPECT_EQ(home.out, "» at home\n");
  EXPECT_NE(home.err.find("DIGEST:alpha version="), std::string::npos) << home.err;

  // B's rules refusing A the digest: B says so, and A reports the refusal.
  ASSERT_NO_FATAL_FAILURE(deny_on(b_, "beta", a_, {"DIGEST"}));
  auto refused = qel_on(a_, {"endpoint", "digest", at});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("DIGEST_REFUSED:" + at + " — refused by "), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("'s access rules (DIGEST)\n"), std::string::npos) << refused.err;
}

}  // namespace
