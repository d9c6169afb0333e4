/*
 * Exercises how an inbound firewall verdict is stored, read back and believed, and the text shown
 * for each kind. The fixture tests share one record file, filled through record_verdict or by hand
 * with record_json, and then ask load_verdict whether it still counts. It counts while the
 * recorded pid is running the recorded binary, so the tests put their own process in the daemon's
 * place. The text test needs no file.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs/fs.hpp"
#include "platform/fs/fs.hpp"
#include "platform/proc/proc.hpp"
#include "store/trust/inbound.hpp"
#include "support/temp_home.hpp"
#include "store/trust_test_util.hpp"
#include "support/files.hpp"

namespace {

using namespace qel::store;
namespace fs = std::filesystem;
using qel::test::put;
using qel::test::slurp;

std::string self_exe() { return *qel::platform::proc::image_path(static_cast<std::uint32_t>(::getpid())); }

// The verdict argument is pasted in as raw JSON members, so a test can add or leave out fields
// such as the fix. The path is not escaped and must hold no quote or backslash.
std::string record_json(std::uint32_t pid, const std::string& path, const std::string& verdict) {
  return "{\"binder_pid\":" + std::to_string(pid) + ",\"binder_path\":\"" + path + "\"," + verdict + "}";
}

class Inbound : public ::testing::Test {
 protected:
  // Built anew for each test, so a test starts without a record from the one before.
  qel::test::TempHome home_;
};

TEST_F(Inbound, RecordIsTrustedWhileItsDaemonRunsTheSameBinary) {
  ASSERT_EQ(inbound::record_path(), home_.path() / "identity" / "inbound.json");
  EXPECT_FALSE(inbound::load_verdict());
  EXPECT_EQ(inbound::verdict_or_unknown(), InboundVerdict{InboundVerdict::Unknown{}});

  inbound::record_verdict(self_exe(), InboundVerdict::Missing{"qel install --firewall"});
  EXPECT_EQ(slurp(inbound::record_path()),
            "{\n  \"binder_pid\": " + std::to_string(::getpid()) + ",\n  \"binder_path\": \"" +
                self_exe() + "\",\n  \"verdict\": \"missing\",\n  \"fix\": \"qel install --firewall\"\n}");
  auto rec = inbound::load_verdict();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->verdict, InboundVerdict{InboundVerdict::Missing{"qel install --firewall"}});

  std::string shouted = self_exe();
  // The cast to unsigned char comes first because toupper is undefined for negative char values.
  for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  put(inbound::record_path(), record_json(::getpid(), shouted, "\"verdict\":\"ok\""));
  EXPECT_TRUE(inbound::load_verdict()) << "ASCII case aside";

  // The pid is still this live process, so only the path can make the record fail.
  put(inbound::record_path(), record_json(::getpid(), "/usr/bin/other", "\"verdict\":\"ok\""));
  EXPECT_FALSE(inbound::load_verdict()) << "the pid now runs another program";

  put(inbound::record_path(), record_json(::getpid(), self_exe(), "\"verdict\":\"blocked\",\"firewall\":\"nft\""));
  EXPECT_FALSE(inbound::load_verdict()) << "a blocked verdict without its fix";
}

TEST_F(Inbound, RecordOfAnExitedDaemonIsStale) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // _exit keeps the child from running the parent's exit handlers or flushing its copied output
  // buffers.
  if (pid == 0) ::_exit(0);
  int status = 0;
  // Reaping matters: until then the child is a zombie that still occupies its pid.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  put(inbound::record_path(), record_json(static_cast<std::uint32_t>(pid), self_exe(), "\"verdict\":\"ok\""));
  EXPECT_FALSE(inbound::load_verdict());
}

TEST_F(Inbound, WriteFailureLeavesThePreviousRecord) {
  inbound::record_verdict(self_exe(), InboundVerdict::Ok{});
  const std::string before = slurp(inbound::record_path());
  // Held in an optional so that reset() can end the fault before the test does; meanwhile the
  // rename step reports EIO.
  std::optional<qel::platform::fs::ReplaceFaultsScope> failing(
      std::in_place, qel::platform::fs::ReplaceFaults{.rename_hook = [](const fs::path&, const fs::path&, int) { return EIO; }});
  inbound::record_verdict(self_exe(), InboundVerdict::Missing{"x"});
  failing.reset();
  EXPECT_EQ(slurp(inbound::record_path()), before);
}

TEST(InboundWarning, Texts) {
  using V = InboundVerdict;
  EXPECT_FALSE(inbound::verdict_warning(V::Ok{}));
  EXPECT_FALSE(inbound::verdict_warning(V::Unknown{}));
  EXPECT_EQ(*inbound::verdict_warning(V::Missing{"FIX"}),
            "warning: no firewall rule admits inbound UDP to the qel daemon \xE2\x80\x94 "
            "joins/pairing toward this node may be silently blocked (the NO_SEED_HOLDER shape). "
            "Fix:\n  FIX\n");
  EXPECT_EQ(*inbound::verdict_warning(V::PathMismatch{"/a", "/b", "FIX"}),
            "warning: the qel firewall rule admits a DIFFERENT binary than the running daemon, so "
            "inbound UDP is blocked despite the rule existing.\n  rule admits: /a\n  daemon runs:  "
            "/b\nFix:\n  FIX\n");
  EXPECT_EQ(*inbound::verdict_warning(V::Blocked{"ufw", "FIX"}),
            "warning: ufw is active and does not admit inbound UDP to the port this daemon bound "
            "\xE2\x80\x94 joins/pairing toward this node may be silently blocked. Fix:\n  FIX\n");
  // Unverified opens with "note:" and offers a check, since nothing is known to be blocked.
  EXPECT_EQ(*inbound::verdict_warning(V::Unverified{"nft", "CHECK"}),
            "note: nft is active and qel could not read its ruleset (it needs root), so inbound UDP "
            "to this daemon is unverified \xE2\x80\x94 not known blocked, not known open. "
            "Check:\n  CHECK\n");
}

}  // namespace
