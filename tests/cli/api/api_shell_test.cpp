// The shell binary's api verbs against this node's drive and tunnel pipes served
// in-process: bind-shell, drive-poll and tunnel with their refusals, and the "@FILE"
// form of a link token.
#include "cli/api/api_shell.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/api/api_dispatch.hpp"
#include "client/pipe_names.hpp"
#include "client/shell/drive_client.hpp"
#include "client/shell/shell_actions.hpp"
#include "client/shell/shell_instances.hpp"
#include "client/shell/tunnel_client.hpp"
#include "daemon/shell_test_fixture.hpp"
#include "platform/fs/fs.hpp"
#include "cli/core/seams.hpp"
#include "proto/event.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"

namespace qel::cli::api {
namespace {

namespace fs = std::filesystem;
namespace shellhost = client::shellhost;
namespace drivehub = client::drivehub;
namespace tunnelhub = client::tunnelhub;
using client::drive_socket_name;
using client::tunnel_socket_name;

// What one call wrote on each stream, and its exit code.
struct ShellOut {
  int code = -1;
  std::string out;
  std::string err;
};

ShellOut shell_capture(const std::function<int()>& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ShellOut o;
  o.code = f();
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  return o;
}

// Standard input read from `bytes` while it lives.
class StdinFrom {
 public:
  StdinFrom(const fs::path& file, std::string_view bytes) {
    EXPECT_TRUE(platform::fs::write_file(file, bytes));
    saved_ = ::dup(0);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ::dup2(fd, 0);
    ::close(fd);
  }
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

class ApiShellVerbs : public daemon::testing::ShellHomeTest {
 protected:
  void SetUp() override {
    ShellHomeTest::SetUp();
    register_manifest("plain", shell_manifest("plain", "spawn = \"sleep 300\"\n"));
    register_manifest("piped", shell_manifest("piped", "spawn = \"sleep 300\"\n[shell.tunnel]\nenable = true\n"));
    make_owner("alice");
  }

  // A launched instance of `adapter` for alice, holding `token`.
  std::string launched(const std::string& adapter, const std::string& token) {
    auto id = make_shell("alice", adapter);
    EXPECT_TRUE(shellhost::park_link_token(shell_dir("alice", id), token));
    return id;
  }

  std::string status(const std::string& id) { return store::shellinfo::read_info(shell_dir("alice", id))->status; }

  // A slot write carries no reply: waits until the hub holds a payload for alice's
  // instance that contains `part`.
  bool lands(daemon::drivehub::SlotTable& table, const std::string& id, const std::string& part = "") {
    return daemon::testing::wait_for([&] {
      std::lock_guard g(table.mu);
      auto it = table.slots.find("alice/" + id);
      return it != table.slots.end() && it->second.payload.find(part) != std::string::npos;
    });
  }
};

TEST_F(ApiShellVerbs, BindShellFlipsOnlineOpensTheTunnelAndPushesTheOwnersActivity) {
  start_drive();
  start_tunnel();
  auto plain = launched("plain", "tok-plain");
  auto piped = launched("piped", "tok-piped");
  store::perch::write_activity(vunery_ / "alice", false, 1234);

  // Without a tunnel: exactly the verdict.
  auto o = shell_capture([] { return bind_shell_arm("tok-plain"); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "BOUND_SHELL:" + plain + " owner=alice status=online\n");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(status(plain), "online");
  EXPECT_EQ(status(piped), "offline");

  // The owner's state waits in the activity slot, for this link only.
  ASSERT_TRUE(lands(drive_hub_->activity, plain));
  auto taken = drivehub::drive_take(drive_socket_name(), "alice", plain, "tok-plain");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->frame);
  ASSERT_TRUE(taken->activity);
  auto ev = proto::event::parse_event(*taken->activity);
  ASSERT_TRUE(ev) << *taken->activity;
  EXPECT_EQ(ev->type, "activity");
  EXPECT_EQ(proto::event::attr(*ev, "from"), "alice");
  EXPECT_EQ(proto::event::attr(*ev, "state"), "busy");
  EXPECT_EQ(proto::event::attr(*ev, "since"), "1234");

  // A second bind repeats the verdict and the push; the slot keeps the latest state.
  store::perch::write_activity(vunery_ / "alice", true, 99);
  ASSERT_TRUE(platform::fs::write_file(vunery_ / "alice" / ".idle", ""));
  o = shell_capture([] { return bind_shell_arm("tok-plain"); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "BOUND_SHELL:" + plain + " owner=alice status=online\n");
  ASSERT_TRUE(lands(drive_hub_->activity, plain, "since=\"99\""));
  taken = drivehub::drive_take(drive_socket_name(), "alice", plain, "tok-plain");
  ASSERT_TRUE(taken && taken->activity);
  ev = proto::event::parse_event(*taken->activity);
  EXPECT_EQ(proto::event::attr(*ev, "state"), "idle");
  EXPECT_EQ(proto::event::attr(*ev, "since"), "99");

  // A declared tunnel is opened, and both ends resolve under the link.
  o = shell_capture([] { return bind_shell_arm("tok-piped"); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "BOUND_SHELL:" + piped + " owner=alice status=online\nSHELL_TUNNEL_OPEN:" + piped + "\n");
  auto end = tunnelhub::tunnel_resolve(tunnel_socket_name(), "alice", piped, wire::msg::TunnelEnd::Shell, "tok-piped");
  ASSERT_TRUE(end);
  EXPECT_TRUE(*end);
}

TEST_F(ApiShellVerbs, BindShellRefusesWhatNoInstanceHoldsAndWritesNothing) {
  auto id = launched("plain", "tok-live");
  // A closed instance: its token was retired.
  auto closed = launched("plain", "tok-closed");
  fs::rename(shellhost::link_token_path(shell_dir("alice", closed)),
             shellhost::retired_token_path(shell_dir("alice", closed)));
  auto before = platform::fs::read_file(shell_dir("alice", closed) / "info.json").value_or("");
  for (std::string token : {"tok-closed", "nope", "", "tok-liv", "tok-live\n"}) {
    auto o = shell_capture([&] { return bind_shell_arm(token); });
    EXPECT_EQ(o.code, 1) << token;
    EXPECT_EQ(o.err, "BIND_SHELL_REFUSED: no instance holds this link token\n") << token;
  }
  EXPECT_EQ(status(id), "offline");
  EXPECT_EQ(platform::fs::read_file(shell_dir("alice", closed) / "info.json").value_or(""), before);
}

TEST_F(ApiShellVerbs, BindShellWithoutADaemonStillBinds) {
  auto plain = launched("plain", "tok-plain");
  auto piped = launched("piped", "tok-piped");
  auto o = shell_capture([] { return bind_shell_arm("tok-plain"); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "BOUND_SHELL:" + plain + " owner=alice status=online\n");
  o = shell_capture([] { return bind_shell_arm("tok-piped"); });
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.err.starts_with("BOUND_SHELL:" + piped + " owner=alice status=online\nSHELL_TUNNEL_WARN:" + piped +
                                ": "))
      << o.err;
  EXPECT_EQ(status(piped), "online");
}

TEST_F(ApiShellVerbs, DrivePollPrintsThePendingFramesInClassOrderOnce) {
  start_drive();
  auto id = launched("plain", "tok");
  const auto pipe = drive_socket_name();
  struct Case {
    std::optional<std::string> drive, activity, attach;
    std::string status;
  };
  const std::string who = id + " owner=alice";
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "DRIVE_EMPTY:" + id + " (no pending drive)"},
      {std::nullopt, std::nullopt, "T", "ATTACH_DELIVERED:" + who},
      {std::nullopt, "A", "T", "ACTIVITY_DELIVERED:" + who + " (+attach)"},
      {std::nullopt, "A", std::nullopt, "ACTIVITY_DELIVERED:" + who},
      {"D", std::nullopt, std::nullopt, "DRIVE_DELIVERED:" + who},
      {"D", std::nullopt, "T", "DRIVE_DELIVERED:" + who + " (+attach)"},
      {"D", "A", "T", "DRIVE_DELIVERED:" + who + " (+activity+attach)"},
  };
  for (const auto& c : cases) {
    std::string expected;
    if (c.drive) {
      ASSERT_TRUE(drivehub::drive_write(pipe, "alice", id, "tok", "<EVENT type=\"drive\">" + *c.drive + "</EVENT>"));
      expected += "<EVENT type=\"drive\">" + *c.drive + "</EVENT>\n";
      ASSERT_TRUE(lands(drive_hub_->drive, id));
    }
    if (c.activity) {
      ASSERT_TRUE(drivehub::activity_write(pipe, "alice", id, "tok", *c.activity));
      expected += *c.activity + "\n";
      ASSERT_TRUE(lands(drive_hub_->activity, id));
    }
    if (c.attach) {
      ASSERT_TRUE(drivehub::attach_write(pipe, "alice", id, "tok", *c.attach));
      expected += *c.attach + "\n";
      ASSERT_TRUE(lands(drive_hub_->attach, id));
    }
    auto o = shell_capture([&] { return drive_poll(id, "tok"); });
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, expected) << c.status;
    EXPECT_EQ(o.err, c.status + "\n");
    // Taken means cleared.
    o = shell_capture([&] { return drive_poll(id, "tok"); });
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "DRIVE_EMPTY:" + id + " (no pending drive)\n");
  }

  // Frames stamped under an earlier link are never handed to this one.
  ASSERT_TRUE(drivehub::drive_write(pipe, "alice", id, "old", "stale"));
  ASSERT_TRUE(lands(drive_hub_->drive, id, "stale"));
  auto o = shell_capture([&] { return drive_poll(id, "tok"); });
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "DRIVE_EMPTY:" + id + " (no pending drive)\n");
}

TEST_F(ApiShellVerbs, LinkVerbsRefuseATokenOfNoOrAnotherInstanceBeforeAnyPipe) {
  auto id = launched("plain", "tok");
  auto other = launched("plain", "tok-other");
  struct Case {
    std::function<int(std::string_view, std::string_view)> verb;
    std::string tag;
  };
  const Case verbs[] = {
      {[](std::string_view i, std::string_view t) { return drive_poll(i, t); }, "DRIVE_POLL_REFUSED"},
      {[](std::string_view i, std::string_view t) { return tunnel(i, "bogus", t); }, "TUNNEL_REFUSED"},
  };
  for (const auto& v : verbs) {
    auto o = shell_capture([&] { return v.verb(id, "nope"); });
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, v.tag + ":" + id + ": no instance holds this link token\n");
    o = shell_capture([&] { return v.verb(id, "tok-other"); });
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, v.tag + ":" + id + ": the link token belongs to " + other + "\n");
    EXPECT_EQ(o.out, "");
  }
  // With the right link and no daemon the pipes fail.
  auto o = shell_capture([&] { return drive_poll(id, "tok"); });
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("DRIVE_POLL_FAIL:" + id + ": ")) << o.err;
  EXPECT_EQ(o.out, "");
  o = shell_capture([&] { return tunnel(id, "recv", "tok"); });
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("TUNNEL_FAIL:" + id + ": resolve: ")) << o.err;
}

TEST_F(ApiShellVerbs, TunnelCarriesRawBytesBothWays) {
  start_drive();
  start_tunnel();
  auto plain = launched("plain", "tok-plain");
  auto id = launched("piped", "tok");
  ASSERT_EQ(shell_capture([] { return bind_shell_arm("tok-plain"); }).code, 0);

  // No tunnel declared: nothing resolves, whatever the direction.
  auto o = shell_capture([&] { return tunnel(plain, "send", "tok-plain"); });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "NO_TUNNEL:" + plain + ": no live tunnel (declare [shell.tunnel] + relink)\n");

  ASSERT_EQ(shell_capture([] { return bind_shell_arm("tok"); }).code, 0);
  auto owner_end = client::shelllink::resolve_tunnel(vunery_, "alice", id);
  ASSERT_TRUE(owner_end && *owner_end);

  // recv with nothing buffered.
  o = shell_capture([&] { return tunnel(id, "recv", "tok"); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "TUNNEL_RECV:" + id + " bytes=0\n");

  // Owner to shell: line feeds and zero bytes arrive unchanged.
  const std::string binary("a\nb\0c\r\n\xff", 8);
  ASSERT_TRUE(tunnelhub::tunnel_send(tunnel_socket_name(), **owner_end, binary, false));
  o = shell_capture([&] { return tunnel(id, "recv", "tok"); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, binary);
  EXPECT_EQ(o.err, "TUNNEL_RECV:" + id + " bytes=8\n");

  // Shell to owner, from standard input; an empty input is one send of nothing.
  for (const std::string& input : {binary, std::string()}) {
    StdinFrom in(dir_ / "stdin", input);
    o = shell_capture([&] { return tunnel(id, "send", "tok"); });
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, "TUNNEL_SENT:" + id + " bytes=" + std::to_string(input.size()) + "\n");
  }
  auto got = tunnelhub::tunnel_recv(tunnel_socket_name(), **owner_end);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, binary);

  // The end of the owner's stream shows as "(eof)".
  ASSERT_TRUE(tunnelhub::tunnel_send(tunnel_socket_name(), **owner_end, "z", true));
  o = shell_capture([&] { return tunnel(id, "recv", "tok"); });
  EXPECT_EQ(o.out, "z");
  EXPECT_EQ(o.err, "TUNNEL_RECV:" + id + " bytes=1 (eof)\n");

  // The direction is exact and judged last.
  for (std::string dir : {"Send", "RECV", "", "send "}) {
    o = shell_capture([&] { return tunnel(id, dir, "tok"); });
    EXPECT_EQ(o.code, 2) << dir;
    EXPECT_EQ(o.err, "USAGE: api tunnel <id> <send|recv> --link <token> (got '" + dir + "')\n");
  }
}

TEST_F(ApiShellVerbs, ALinkTokenFromAFileStaysOutOfTheArguments) {
  start_drive();
  auto id = launched("plain", "tok-file");
  auto dir = shell_dir("alice", id);
  ASSERT_TRUE(platform::fs::write_file(dir_ / "big", std::string(kLinkFileLimit + 1, 'a')));
  ASSERT_TRUE(platform::fs::write_file(dir_ / "padded", "  tok-file\n"));
  struct Case {
    std::string given;
    std::optional<std::string> token;
    std::string error;
  };
  const Case cases[] = {
      {"tok-file", "tok-file", ""},
      {"@" + shellhost::link_token_path(dir).string(), "tok-file", ""},
      {"@" + (dir_ / "padded").string(), "tok-file", ""},
      {"@" + (dir_ / "missing").string(), std::nullopt,
       "LINK_TOKEN_UNREADABLE:" + (dir_ / "missing").string() + ": No such file or directory"},
      {"@" + (dir_ / "big").string(), std::nullopt,
       "LINK_TOKEN_UNREADABLE:" + (dir_ / "big").string() + ": more than 4096 bytes"},
  };
  for (const auto& c : cases) {
    auto t = link_token_arg(c.given);
    if (c.token) {
      ASSERT_TRUE(t) << c.given << ": " << t.error();
      EXPECT_EQ(*t, *c.token);
    } else {
      ASSERT_FALSE(t) << c.given;
      EXPECT_EQ(t.error(), c.error);
    }
  }

  // Through the dispatcher: the file form binds; an unreadable file binds nothing.
  qel::cli::SeamsScope no_start(
      qel::cli::Seams{.daemon_ensurer = [] { return qel::Result<void, std::string>{}; }});
  auto bind = [](std::string link) { return ApiArgs{std::nullopt, std::nullopt, ApiBindShell{std::move(link)}}; };
  auto o = shell_capture([&] { return api_dispatch(bind("@" + (dir_ / "missing").string()), false); });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "LINK_TOKEN_UNREADABLE:" + (dir_ / "missing").string() + ": No such file or directory\n");
  EXPECT_EQ(status(id), "offline");
  o = shell_capture([&] { return api_dispatch(bind("@" + shellhost::link_token_path(dir).string()), false); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "BOUND_SHELL:" + id + " owner=alice status=online\n");
  EXPECT_EQ(status(id), "online");
  ASSERT_TRUE(lands(drive_hub_->activity, id));
  auto poll = ApiArgs{std::nullopt, std::nullopt, ApiDrivePoll{id, "@" + shellhost::link_token_path(dir).string()}};
  o = shell_capture([&] { return api_dispatch(poll, false); });
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "ACTIVITY_DELIVERED:" + id + " owner=alice\n");
}

TEST(DeliveredSuffix, KeepsThePresentKindsInOrder) {
  using K = std::optional<std::string_view>;
  EXPECT_EQ(delivered_suffix({}), "");
  EXPECT_EQ(delivered_suffix({K{}, K{}}), "");
  EXPECT_EQ(delivered_suffix({K{"activity"}, K{}}), " (+activity)");
  EXPECT_EQ(delivered_suffix({K{}, K{"attach"}}), " (+attach)");
  EXPECT_EQ(delivered_suffix({K{"activity"}, K{"attach"}}), " (+activity+attach)");
}

}  // namespace
}  // namespace qel::cli::api
