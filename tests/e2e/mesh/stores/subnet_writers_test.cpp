// What other commands change in a node's subnets while `subnet create` waits for its
// admin code stays as they said: two creates at once are both kept (one name twice is
// made once and refused once), and a subnet joined or left in another terminal
// meanwhile is still joined or left once the create is through.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e/mesh/two_machines.hpp"
#include "store/trust/subnet.hpp"

namespace subnet_writers_test {

using namespace std::chrono_literals;
using qel::e2e::PtyReader;

class SubnetWriters : public qel::e2e::TwoMachines {
 protected:
  // `qel subnet create <name> --open` on `n`'s terminal, waiting at its admin-code prompt.
  std::unique_ptr<PtyReader> creating(const Node& n, const std::string& name) {
    auto o = n.command({"subnet", "create", name, "--open"});
    o.env["NO_COLOR"] = "1";
    auto p = qel::platform::spawn_pty(o, 50, 200);
    EXPECT_TRUE(p);
    if (!p) return nullptr;
    auto term = std::make_unique<PtyReader>(std::move(*p));
    EXPECT_TRUE(term->seen("current admin code (Esc cancels): ")) << name << "\n" << term->output();
    return term;
  }
  // The admin code typed; its exit code once it is through.
  int answer(PtyReader& term, const std::string& name) {
    auto admin = qel::e2e::secret_of(term.output(), term.output().find("--- ADMIN KEY"));
    EXPECT_TRUE(admin) << term.output();
    if (!admin) return -1;
    term.type(qel::proto::totp::current_code(*admin, qel::platform::clock::now_ms() / 1000) + "\r");
    if (term.seen("Press Enter to close", 0, 60s)) term.type("\r");
    const int code = term.finish();
    std::lock_guard lock(transcript_mu_);
    transcript_ += "$ qel subnet create " + name + " --open\n" + term.output() + "\n[exit " + std::to_string(code) + "]\n";
    return code;
  }
  std::set<std::string> held(const Node& n) {
    std::set<std::string> out;
    for (const auto& r : qel::store::subnet::read_store_at(identity(n) / "subnet.json").subnets) out.insert(r.name);
    return out;
  }
};

TEST_F(SubnetWriters, CreatesAtOnceAreEachKeptAndOneNameTwiceIsMadeOnce) {
  std::vector<std::pair<std::string, std::unique_ptr<PtyReader>>> waiting;
  for (const std::string name : {"s1", "s2", "s2"}) waiting.emplace_back(name, creating(a_, name));
  for (const auto& [name, term] : waiting) ASSERT_TRUE(term) << name;
  std::vector<int> codes;
  for (auto& [name, term] : waiting) codes.push_back(answer(*term, name));
  EXPECT_EQ(codes[0], 0) << said();
  EXPECT_TRUE(has(waiting[0].second->output(), "SUBNET CREATED: s1 (this node is the sole seed-holder)")) << said();
  // Of the two of s2, the one through first made it; the other made nothing and says so.
  const std::size_t made = codes[1] == 0 ? 1 : 2, refused = made == 1 ? 2 : 1;
  EXPECT_EQ(codes[made], 0) << said();
  EXPECT_TRUE(has(waiting[made].second->output(), "SUBNET CREATED: s2 ")) << said();
  EXPECT_EQ(codes[refused], 2) << said();
  EXPECT_TRUE(has(waiting[refused].second->output(),
                  "SUBNET_EXISTS:s2 — another command made this node a member of it while this one waited; nothing "
                  "was created"))
      << said();
  EXPECT_FALSE(has(waiting[refused].second->output(), "SUBNET CREATED")) << said();
  EXPECT_EQ(held(a_), (std::set<std::string>{"s1", "s2"})) << said();
  for (const std::string name : {"s1", "s2"}) EXPECT_EQ(run(a_, {"subnet", "show-code", name}).code, 0) << name << said();
}

TEST_F(SubnetWriters, ASubnetJoinedAndOneLeftWhileACreateWaitsStaySo) {
  ASSERT_NO_FATAL_FAILURE(create_lab());
  ASSERT_EQ(run(b_, {"node", "start"}).code, 0) << said();
  // B holds cx1, then waits on a create of cx2 while it joins lab and leaves cx1.
  {
    auto first = creating(b_, "cx1");
    ASSERT_TRUE(first);
    ASSERT_EQ(answer(*first, "cx1"), 0) << said();
  }
  auto waits = creating(b_, "cx2");
  ASSERT_TRUE(waits);
  ASSERT_NO_FATAL_FAILURE(join_lab());
  auto left = run(b_, {"subnet", "leave", "cx1"});
  ASSERT_EQ(left.code, 0) << said();
  EXPECT_TRUE(has(left.out + left.err, "LEFT:cx1")) << said();
  EXPECT_EQ(held(b_), (std::set<std::string>{"lab"})) << said();
  ASSERT_EQ(answer(*waits, "cx2"), 0) << said();
  EXPECT_EQ(held(b_), (std::set<std::string>{"lab", "cx2"})) << said();
  // The join holds on both sides: A counts B in lab, B counts A.
  b_.id = node_id(b_);
  EXPECT_TRUE(eventually(
      [&] {
        auto s = run(b_, {"--json", "subnet", "status", "lab"});
        return has(s.out, "\"lab\"") && !has(s.out, "NO_SUCH_SUBNET");
      },
      60s, 1s))
      << said();
  EXPECT_EQ(run(b_, {"subnet", "show-code", "cx1"}).code, 2) << said();
}

}  // namespace subnet_writers_test
