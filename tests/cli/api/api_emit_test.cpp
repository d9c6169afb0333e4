// The two shell verbs that reach the owner itself: `api emit` (a sensory payload to
// the owner's live link, dropped when it is not live, never spooled) and `api
// owner-shutdown` (the owner suspended when the can_shutdown grant stands).
#include <gtest/gtest.h>

#include <future>

#include "cli/api/api_shell.hpp"
#include "client/rest/rest_state.hpp"
#include "client/shell/shell_consent.hpp"
#include "client/shell/shell_instances.hpp"
#include "daemon/shell_test_fixture.hpp"
#include "live/link.hpp"
#include "platform/fs/fs.hpp"
#include "proto/event.hpp"
#include "store/perch/perch.hpp"
#include "store/db/spool.hpp"
#include "store/trust/grants.hpp"
#include "store/identity/node_key.hpp"

namespace qel::cli::api {
namespace {

namespace fs = std::filesystem;
namespace shellhost = client::shellhost;
using namespace std::chrono_literals;

struct Out {
  int code = -1;
  std::string out;
  std::string err;
};

Out capture(const std::function<int()>& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Out o;
  o.code = f();
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

class OwnerVerbs : public daemon::testing::ShellHomeTest {
 protected:
  void SetUp() override {
    ShellHomeTest::SetUp();
    register_manifest("eyes", shell_manifest("eyes", "spawn = \"sleep 300\"\n[shell.sensory]\ntypes = [\"image\", "
                                                     "\"note\"]\n"));
    register_manifest("deaf", shell_manifest("deaf", "spawn = \"sleep 300\"\n"));
    register_manifest("agent",
                      "[adapter]\nname = \"agent\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_qel_core_version = "
                      "\"0.1\"\n",
                      false);
    make_owner("alice");
  }

  std::string launched(const std::string& adapter, const std::string& token) {
    auto id = make_shell("alice", adapter);
    EXPECT_TRUE(shellhost::park_link_token(shell_dir("alice", id), token));
    return id;
  }
};

TEST_F(OwnerVerbs, EmitRefusesBeforeSendingAnything) {
  auto eyes = launched("eyes", "tok-eyes");
  auto deaf = launched("deaf", "tok-deaf");
  // A shell whose record names a harness adapter.
  auto odd = launched("eyes", "tok-odd");
  auto info = *store::shellinfo::read_info(shell_dir("alice", odd));
  info.adapter_name = "agent";
  ASSERT_TRUE(store::shellinfo::write_info(shell_dir("alice", odd), info));

  struct Case {
    std::string id, type, token, err;
  };
  const std::vector<Case> cases = {
      {eyes, "image", "nope", "EMIT_REFUSED:" + eyes + ": no instance holds this link token\n"},
      {deaf, "image", "tok-eyes", "EMIT_REFUSED:" + deaf + ": the link token belongs to " + eyes + "\n"},
      {odd, "image", "tok-odd", "EMIT_REFUSED:" + odd + ": adapter agent not registered\n"},
      {eyes, "audio", "tok-eyes", "SENSORY_TYPE_UNKNOWN:audio: the shell's sensory vocabulary is [image, note]\n"},
      {eyes, "Image", "tok-eyes", "SENSORY_TYPE_UNKNOWN:Image: the shell's sensory vocabulary is [image, note]\n"},
      {deaf, "image", "tok-deaf", "SENSORY_TYPE_UNKNOWN:image: the shell's sensory vocabulary is []\n"},
  };
  for (const auto& c : cases) {
    auto o = capture([&] { return emit(c.id, c.type, "a cat", c.token); });
    EXPECT_EQ(o.code, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(OwnerVerbs, EmitReachesALiveOwnerAndIsDroppedOtherwise) {
  auto eyes = launched("eyes", "tok-eyes");

  // Not live: dropped with exit 0, and nothing waits in the owner's spool.
  auto o = capture([&] { return emit(eyes, "note", "a cat", "tok-eyes"); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "SENSORY_DROPPED:" + eyes + " type=note (owner alice not live \u2014 sensory is never spooled)\n");
  auto pending = store::spool::pending_count(store::perch::endpoint_dir("alice"));
  EXPECT_TRUE(!pending || *pending == 0);

  // Live: the owner's listener gets the EVENT frame with an empty sender.
  auto listener = live::bind_perch_listener_for("alice", 20s);
  ASSERT_TRUE(listener) << listener.error();
  ASSERT_TRUE(platform::fs::write_file(store::perch::ready_marker_path("alice"), ""));
  auto got = std::async(std::launch::async, [&] { return live::serve_perch(*listener); });
  o = capture([&] { return emit(eyes, "image", "blob <ref> & \"x\"", "tok-eyes"); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "SENSORY_DELIVERED:" + eyes + " -> alice type=image\n");
  auto frame = got.get();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->sender, "");
  auto ev = proto::event::parse_event(frame->body);
  ASSERT_TRUE(ev) << frame->body;
  EXPECT_EQ(ev->type, "sensory");
  EXPECT_EQ(proto::event::attr(*ev, "from"), eyes);
  EXPECT_EQ(proto::event::attr(*ev, "sensory-type"), "image");
  EXPECT_EQ(ev->body, "blob <ref> & \"x\"");
  live::close_perch_listener(*listener);
}

TEST_F(OwnerVerbs, OwnerShutdownNeedsTheGrantThenSuspendsOnce) {
  auto eyes = launched("eyes", "tok-eyes");
  auto deaf = launched("deaf", "tok-deaf");
  const std::string refused = "OWNER_SHUTDOWN_REFUSED:";

  // No node identity yet: no grant can exist.
  auto o = capture([&] { return owner_shutdown(eyes, "tok-eyes"); });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, refused + eyes + ": no node identity \u2014 no grant can exist\n");

  auto key = store::identity::load_or_mint_node_key();
  ASSERT_TRUE(key);
  const std::string node = store::identity::to_hex(key->public_key());
  const std::string not_granted =
      ": can_shutdown not granted \u2014 the shell manifest's can_shutdown flag is the only authoring path (no "
      "escalation)\n";
  struct Case {
    std::string id, token, err;
  };
  // Only deaf holds a grant; eyes, and a grant for another node, do not count.
  auto grants = store::grants::load_store();
  client::consent::allow_owner_shutdown(grants, deaf, node);
  client::consent::allow_owner_shutdown(grants, eyes, std::string(64, 'a'));
  ASSERT_TRUE(store::grants::save_store(grants));
  for (const auto& c : std::vector<Case>{
           {eyes, "nope", refused + eyes + ": no instance holds this link token\n"},
           {eyes, "tok-deaf", refused + eyes + ": the link token belongs to " + deaf + "\n"},
           {eyes, "tok-eyes", refused + eyes + not_granted},
       }) {
    o = capture([&] { return owner_shutdown(c.id, c.token); });
    EXPECT_EQ(o.code, 1) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
  auto rest = client::rest::read_state(store::perch::endpoint_dir("alice"));
  EXPECT_TRUE(!rest || rest->state == client::rest::RestState::Active);

  o = capture([&] { return owner_shutdown(deaf, "tok-deaf"); });
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1), "OWNER_SHUTDOWN:alice by " + deaf + " (Active -> Suspended)\n");
  rest = client::rest::read_state(store::perch::endpoint_dir("alice"));
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->state, client::rest::RestState::Suspended);

  o = capture([&] { return owner_shutdown(deaf, "tok-deaf"); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "OWNER_SHUTDOWN_NOOP:alice (already resting)\n");
}

}  // namespace
}  // namespace qel::cli::api
