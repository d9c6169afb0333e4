// The engine room brought up from the command line against a running daemon: a wrong
// code is refused and counted, a right one starts the bound harness and attaches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "client/daemon_control.hpp"
#include "client/ipc.hpp"
#include "e2e/e2e_home.hpp"
#include "support/reap.hpp"
#include "net/pairing/totp.hpp"
#include "store/context/engine_room.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/gate_ledger.hpp"
#include "store/trust/subnet.hpp"

namespace qel::e2e {
namespace {

// Fills all the bytes of a seed with one value, so equal fills give equal seeds and different
// fills give different ones.
store::Seed seed(std::uint8_t fill) {
  store::Seed s{};
  s.fill(fill);
  return s;
}
// The clock counts milliseconds and the code is computed from seconds, hence the division: 5999 ms
// counts as second 5.
std::string code_of(std::uint8_t fill) { return net::totp::current_code(seed(fill), platform::clock::now_ms() / 1000); }

// Each test gets its own home, one subnet, a bound adapter and a running daemon.
class EngineRoomCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(t_.made());
    // Exported into the test's own process too, because the store calls here and in the test are
    // made in-process and take no path.
    t_.export_env(t_.env(), session_vars());
    // Without this, a write to a peer that has already closed would kill the whole test process
    // instead of failing with an error.
    platform::ignore_sigpipe();
    // The read loop keeps the harness alive after its greeting until its input ends.
    harness_adapter(t_, "keeper", "echo keeper-up\nwhile read -r line; do :; done\n", false);
    store::SubnetStore subnets;
    store::SubnetRecord r;
    r.name = "lab";
    // Fill 7 is the subnet's seed, so code_of(7) matches it, while code_of(3) comes from another
    // seed.
    r.seed_hex = store::subnet::seed_hex(seed(7));
    r.created = "1";
    subnets.subnets.push_back(r);
    ASSERT_TRUE(store::subnet::save_store(subnets));
    // Bound the way a person binds it: the ceremony, from a terminal of their own.
    auto bound = run_child(qel_options({"endpoint", "engine-room", "lab", "--adapter", "keeper"}),
                           Streams{std::nullopt, true, true}, 30s);
    ASSERT_EQ(bound.code, 0) << bound.err << bound.trouble;
    ASSERT_TRUE(bound.err.starts_with("ENGINE_ROOM_CREATED: anchor subnet 'lab', adapter 'keeper'")) << bound.err;

    log_fd_ = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_EQ(start_daemon_logged(log_fd_, daemon_), "");
  }

  // Runs even when an assertion in SetUp fails, so the descriptor may still be -1. The daemon is
  // stopped before its home is swept.
  void TearDown() override {
    qel::test::stop_daemon_group(daemon_, 10s);
    if (log_fd_ >= 0) ::close(log_fd_);
    t_.sweep();
  }

  // Joins both logs, so a search finds a line whichever one holds it.
  std::string logs() const { return slurp(log_) + slurp(t_.home / "logs" / "daemon.stderr.log"); }

  Ran qel(std::vector<std::string> args, std::chrono::milliseconds bound) {
    return run_child(qel_options(std::move(args)), Streams{std::nullopt, true, true}, bound);
  }

  std::optional<wire::msg::SessionInfo> session(const std::string& endpoint) { return hosted_session(endpoint); }

  TempHome t_{"qel-er"};
  // Built from t_, so it must stay declared after it.
  fs::path log_ = t_.root / "daemon.log";
  int log_fd_ = -1;
  std::optional<platform::ChildProcess> daemon_;
};

TEST_F(EngineRoomCli, AWrongCodeIsCountedAndARightOneBringsTheEngineRoomUp) {
  auto wrong = qel({"rc", "engine-room", "--code", code_of(3)}, 30s);
  EXPECT_NE(wrong.out.find("that was not one (attempt 1). Running elevated is not an alternative."),
            std::string::npos)
      << wrong.out << wrong.err;
  EXPECT_EQ(store::engine_room::load_gate().failures, 1u);
  EXPECT_FALSE(session("engine-room"));
  EXPECT_NE(logs().find("ENGINE_ROOM_BRINGUP_REFUSED: engine-room-code-refused"), std::string::npos) << logs();

  // The back-off window of that miss (1 s) runs out before the right code is tried.
  ASSERT_TRUE(store::engine_room::save_gate({1, platform::clock::now_ms() - 2000}));
  auto right = qel({"rc", "engine-room", "--code", code_of(7)}, 20s);
  EXPECT_NE(right.out.find("the engine room is up."), std::string::npos) << right.out << right.err << logs();
  std::optional<wire::msg::SessionInfo> hosted;
  EXPECT_TRUE(eventually([&] { return (hosted = session("engine-room")).has_value(); }, 30s)) << logs();
  // Success resets the ledger to its default, wiping the one failure saved above.
  EXPECT_EQ(store::engine_room::load_gate(), store::GateLedger{});
  EXPECT_NE(logs().find("ENGINE_ROOM_BROUGHT_UP:engine-room session="), std::string::npos) << logs();
}

}  // namespace
}  // namespace qel::e2e
