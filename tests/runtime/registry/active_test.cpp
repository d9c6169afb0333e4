// Active-profile pointers and harness resolution over a temporary adapters root.
#include "runtime/registry/active.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/registry/registry.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace reg = qel::runtime::registry;
namespace rs = qel::runtime::resolve;
namespace fs = std::filesystem;

// These tests drive the active-profile pointers through real files: each test registers adapters
// under a temporary root, may point a binary at one, and then asks which harness that binary
// belongs to. The pointers live in active-profiles.toml under the root, which is the only state
// shared between setting, resolving and clearing. An adapter has to be registered before it can be
// pointed at, and deregistering it later leaves its entry behind as a stale one. Resolution tries
// the pointer first and otherwise falls back to the registered harnesses that host the binary.
class Active : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    root_ = dir_.path() / "adapters";
  }

  // Goes through register_adapter, so records are laid out as in real use. hosts is spliced raw
  // into a TOML array: the caller supplies the quotes, and an empty string gives an empty list. at
  // is the registration time that the fallback compares. A failed ASSERT here returns from this
  // helper only, so the calling test carries on.
  void add(const std::string& name, const std::string& kind, const std::string& hosts, std::uint64_t at,
           const std::string& extra = "") {
    auto d = dir_.path() / "src" / name;
    fs::create_directories(d);
    std::string m = "[adapter]\nname = \"" + name + "\"\nkind = \"" + kind +
                    "\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\nhost_binaries = [" + hosts + "]\n";
    // extra is appended after this table, so it must open with its own table header or its keys
    // would land in [shell] or [session.self].
    m += kind == "shell" ? "[shell]\nspawn = \"bash\"\n" : "[session.self]\ncommand = \"x\"\n";
    // The stream is a temporary, flushed and closed at the end of the statement, so the manifest
    // is complete on disk before registration reads it.
    std::ofstream(d / "manifest.toml") << m << extra;
    auto r = reg::register_adapter(root_, d, at);
    ASSERT_TRUE(r) << name << ": " << r.error().display();
  }

  qel::test::TempDir dir_{"qel-active"};
  fs::path root_;
};

TEST(ActiveNames, Normalization) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The name is lower-cased and cut at its first dot, so "node.js.bin" gives "node" and ".hidden"
  // gives nothing. Lower-casing reaches past ASCII: bytes C3 89 become C3 A9. The literal is split
  // because the C of "CRIT" would otherwise be read as a further hex digit.
  for (auto c : {Case{"CLAUDE.EXE", "claude"}, Case{"claude.exe", "claude"}, Case{"claude", "claude"},
                 Case{"node.js.bin", "node"}, Case{".hidden", ""}, Case{"\xC3\x89" "CRIT.exe", "\xC3\xA9" "crit"}})
    EXPECT_EQ(rs::normalize_binary_name(c.in), c.out) << c.in;
}

TEST_F(Active, PointerWinsThenFreshestFallback) {
  // "agent.exe" here and "Agent" below normalize to the same name, so both adapters compete for
  // one binary.
  add("old", "harness", "\"agent.exe\"", 10, "[profiles.quiet]\nadapter = { version = \"2\" }\n");
  add("new", "harness", "\"Agent\"", 20);
  // No pointer: the freshest registration.
  EXPECT_EQ(*rs::resolve_harness_for_binary(root_, "AGENT.EXE"), "new");

  auto set = rs::set_active_pointer(root_, "old:quiet");
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(*set, (std::vector<std::string>{"agent"}));
  EXPECT_EQ(qel::test::slurp(root_ / "active-profiles.toml"), "agent = \"old:quiet\"\n");
  EXPECT_EQ(*rs::resolve_harness_for_binary(root_, "agent"), "old:quiet");

  // The pointer goes stale once its adapter is soft-deregistered.
  ASSERT_TRUE(reg::deactivate_adapter(root_, "old"));
  ::testing::internal::CaptureStderr();
  auto r = rs::resolve_harness_for_binary(root_, "agent");
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(*r, "new");
  EXPECT_EQ(err, "ACTIVE_PROFILE_STALE: pointer 'agent = old:quiet' no longer resolves; falling back to the freshest "
                 "registered adapter\n");
  EXPECT_TRUE(fs::exists(root_ / "active-profiles.toml"));  // the stale entry stays

  // No harness hosts the binary: refused even though the file still points at it.
  ASSERT_TRUE(reg::deactivate_adapter(root_, "new"));
  // The pointer is still on disk, so this refusal shows that an entry alone never makes an adapter
  // eligible.
  auto none = rs::resolve_harness_for_binary(root_, "agent");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "no registered adapter hosts 'agent'; register one (and `qel adapter use "
                                    "<adapter>`) or pass the adapter group-level: qel api --adapter "
                                    "<name[:profile]> <cmd> ...");
}

TEST_F(Active, TiesByNameAndShellPointersAreStale) {
  // beta and alpha share time 5, so the name decides and alpha wins although it was registered
  // second.
  add("beta", "harness", "\"tool\"", 5);
  add("alpha", "harness", "\"tool\"", 5);
  add("sh", "shell", "\"tool\"", 1);
  EXPECT_EQ(*rs::resolve_harness_for_binary(root_, "tool"), "alpha");
  // Setting a pointer to a shell is accepted; it is resolution that treats it as stale, since it
  // looks for a harness.
  ASSERT_TRUE(rs::set_active_pointer(root_, "sh"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(*rs::resolve_harness_for_binary(root_, "tool"), "alpha");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("ACTIVE_PROFILE_STALE: pointer 'tool = sh'"),
            std::string::npos);
}

TEST_F(Active, SetRefusalsLeaveTheFileAlone) {
  add("h", "harness", "", 1);
  add("k", "harness", "\"kbin\"", 1);
  ASSERT_TRUE(rs::set_active_pointer(root_, "k"));
  const auto before = qel::test::slurp(root_ / "active-profiles.toml");
  // The missing profile is reported before the empty host list, so h needs the bare spec below to
  // reach the other refusal.
  auto nobins = rs::set_active_pointer(root_, "h:whatever");
  ASSERT_FALSE(nobins);
  EXPECT_EQ(nobins.error().display(), "local profile not found: whatever");
  auto bare = rs::set_active_pointer(root_, "h");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().display(), "adapter 'h' declares no [adapter] host_binaries \u2014 nothing to set active for");
  EXPECT_EQ(qel::test::slurp(root_ / "active-profiles.toml"), before);
}

TEST_F(Active, ClearingAndCorruptFiles) {
  // One adapter with two hosts gets one entry per binary, both reading "a:p".
  add("a", "harness", "\"one\", \"two\"", 1, "[profiles.p]\nadapter = { version = \"2\" }\n");
  add("b", "harness", "\"three\"", 1);
  ASSERT_TRUE(rs::set_active_pointer(root_, "a:p"));
  ASSERT_TRUE(rs::set_active_pointer(root_, "b"));
  // The argument may be a binary, normalized first, or an adapter name, which also takes the
  // entries that carry a profile suffix, here "a:p".
  EXPECT_EQ(rs::clear_active_pointer(root_, "THREE.exe"), (std::vector<std::string>{"three"}));
  EXPECT_EQ(rs::clear_active_pointer(root_, "a"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(rs::read_active_profiles(root_).empty());
  const auto before = qel::test::slurp(root_ / "active-profiles.toml");
  EXPECT_TRUE(rs::clear_active_pointer(root_, "nothing").empty());
  EXPECT_EQ(qel::test::slurp(root_ / "active-profiles.toml"), before);

  // An unparsable file reads as no pointers, and the next set replaces it whole instead of
  // failing.
  std::ofstream(root_ / "active-profiles.toml") << "this is [ not toml";
  EXPECT_TRUE(rs::read_active_profiles(root_).empty());
  ASSERT_TRUE(rs::set_active_pointer(root_, "b"));
  EXPECT_EQ(qel::test::slurp(root_ / "active-profiles.toml"), "three = \"b\"\n");
  EXPECT_EQ(rs::clear_adapter_pointers(root_, "b"), (std::vector<std::string>{"three"}));
}

TEST_F(Active, ResolutionFromAProcess) {
  // This test binary is the process; its image name is what a harness would be.
  auto self = qel::runtime::resolve::resolve_harness_for_pid(root_, static_cast<std::uint32_t>(::getpid()));
  // Nothing is registered in this test, so the process name is found but has no host.
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().kind, rs::HarnessResolveError::Kind::NoHost);
  auto gone = rs::resolve_harness_for_pid(root_, 0x7ffffff0u);
  ASSERT_FALSE(gone);
  // 0x7ffffff0 is 2147483632 in decimal. rfind with position 0 is a prefix test, so the wording
  // after the semicolon is left open.
  EXPECT_EQ(gone.error().display().rfind("could not resolve the harness binary for parent pid 2147483632; ", 0), 0u);
}

}  // namespace
