// The shell verbs on a temporary state home without a daemon: their verdict lines,
// exit codes and what they leave on disk, and the shared frame (owners, remote
// references, failure lines, approval answers, transfer records).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands/shell/shell_frame.hpp"
#include "cli/core/dispatch.hpp"
#include "cli/home.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_instances.hpp"
#include "platform/fs/fs.hpp"
#include "proto/json_build.hpp"
#include "runtime/manifest/record_toml.hpp"
#include "store/db/spool.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "store/trust/grants.hpp"
#include "store/db/notif_store.hpp"
#include "store/trust/subnet.hpp"
#include "store/identity/node_key.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;
using qel::client::ShellActionError;
using qel::client::PidProof;

struct ShellRun {
  int code = -1;
  std::string out, err;
};

// One command line in this process, standard input the null device.
ShellRun shell_run(std::vector<std::string> args) {
  int saved = ::dup(STDIN_FILENO);
  int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, STDIN_FILENO);
  ::close(null);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ShellRun r;
  args.insert(args.begin(), "qel");
  r.code = qel::cli::run_cli(args);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return r;
}

// A shell adapter's manifest: started directly, with one capability, `extra` lines in
// its [shell] table.
std::string manifest(const std::string& name, const std::string& receipt = "relay", const std::string& extra = "") {
  return "[adapter]\nname = \"" + name + "\"\nkind = \"shell\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n\n"
         "[shell]\nspawn = \"sleep 300\"\ncommand_receipt = \"" + receipt + "\"\nbroadcast = \"same-node\"\n" + extra +
         "\n[shell.capabilities.run]\nargs = [\"cmd\"]\nrequire_approval = \"none\"\n";
}

class ShellVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    // No session to take an owner from: every verb here names its owner.
    for (const char* v : {"VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID"}) env_.unset(v);
    home_.perch("own");
    vunery_ = qel::store::perch::vunery_dir();
  }

  // An adapter registered as a pointer to a directory holding `manifest`.
  void adapter(const std::string& name, const std::string& manifest) {
    auto src = home_.write("sources/" + name + "/manifest.toml", manifest).parent_path();
    qel::runtime::registry::AdapterRecord rec{name, qel::runtime::manifest::AdapterKind::Shell,
                                              qel::runtime::registry::RecordMode::Pointer, src.string(), 1, true};
    home_.write("adapters/" + name + "/record.toml", *qel::runtime::manifest_doc::write_adapter_record(rec));
  }

  std::string instance(const std::string& adapter_name, std::optional<std::string> alias = std::nullopt) {
    auto id = qel::store::shellinfo::create_shell(vunery_, "own", adapter_name, std::move(alias));
    EXPECT_TRUE(id);
    return id.value_or("");
  }

  fs::path dir(const std::string& id) const { return qel::store::perch::shell_dir(vunery_, "own", id); }

  qel::test::EnvGuard env_;
  qel::cli::testing::TempHome home_;
  fs::path vunery_;
};

TEST(ShellFrame, RemoteReferencesSplitAtTheFirstAt) {
  using qel::cli::shell::split_remote;
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(split_remote("term"), std::nullopt);
  EXPECT_EQ(split_remote("a@b@c"), (P{"a", "b@c"}));
  EXPECT_EQ(split_remote("@node"), (P{"", "node"}));
  EXPECT_EQ(split_remote("term@"), (P{"term", ""}));
}

TEST(ShellFrame, EachFailedActionHasItsLine) {
  struct Case {
    ShellActionError error;
    std::string line;
  };
  qel::client::ApprovalRequest gate{"shell-act:reboot", "own", "", std::nullopt, false};
  const std::vector<Case> cases = {
      {{ShellActionError::NoShell{}}, "NO_SHELL:r: no such instance for own"},
      {{ShellActionError::AdapterUnregistered{"bash"}},
       "SHELL_ADAPTER_UNREGISTERED:r: adapter bash is not registered/active (qel adapter add)"},
      {{ShellActionError::ReceiptUnsupported{}},
       "SHELL_RECEIPT_UNSUPPORTED:r: command_receipt=http is not implemented yet"},
      {{ShellActionError::NoLink{}}, "NO_LINK:r: no link token parked (instance never launched)"},
      {{ShellActionError::Vocab{"unknown op 'x'"}}, "SHELL_CMD_REFUSED:r: unknown op 'x'"},
      {{ShellActionError::Failed{"spool: disk full"}}, "SHELL_CMD_FAIL:r: spool: disk full"},
      {{ShellActionError::AlreadyOnline{}},
       "SHELL_ALREADY_ONLINE:r: relink is the online switch — nothing to do (pass --force to stop the running binary "
       "and relink it)"},
      {{ShellActionError::ForceSurvivor{42, PidProof::Unstamped}},
       "SHELL_RELINK_FORCE_SURVIVOR:r: the link was closed but pid=42 was not proven stopped — a process holds that "
       "pid and the record carries no birth stamp, so a survivor and a recycled pid cannot be told apart. The relaunch "
       "is REFUSED (a second binary for one instance would be unreachable through the retired token and invisible to "
       "the record); the instance is now offline and re-linkable once that process is gone."},
      {{ShellActionError::NeedsApproval{gate}},
       "SHELL_CMD_NEEDS_APPROVAL:r: op 'reboot' is gated — approve on the shell's node"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    qel::cli::shell::report_shell_link_error("SHELL_CMD", "r", "own", c.error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line + "\n");
  }
  ::testing::internal::CaptureStderr();
  qel::cli::shell::report_shell_link_error("SHELL_RELINK", "r", "own", {ShellActionError::ForceEphemeral{}});
  auto eph = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(eph.starts_with("SHELL_RELINK_FORCE_EPHEMERAL:r: this instance is ephemeral")) << eph;
  EXPECT_NE(eph.find("`qel shell teardown r` then `qel shell spawn <adapter>`"), std::string::npos) << eph;
}

TEST(ShellFrame, ApprovalAnswers) {
  struct Case {
    const char* answer;
    bool offer_always;
    qel::client::consent::Answer want;
  };
  using enum qel::client::consent::Answer;
  const Case cases[] = {{"o", true, Once},     {"ONCE", false, Once},  {" once \n", true, Once}, {"a", true, Always},
                        {"Always", true, Always}, {"A", false, Deny},  {"always", false, Deny},   {"", true, Deny},
                        {"d", true, Deny},     {"yes", true, Deny}};
  for (const auto& c : cases)
    EXPECT_EQ(qel::cli::shell::parse_consent_answer(c.answer, c.offer_always), c.want)
        << "'" << c.answer << "' always=" << c.offer_always;
}

TEST_F(ShellVerbs, ApprovalOffATerminalAsksNothingAndStoresNothing) {
  int saved = ::dup(STDIN_FILENO);
  int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, STDIN_FILENO);
  ::close(null);
  qel::store::GrantRow spawn{"spawn-shell", "own", "n1", std::string("bash")};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qel::cli::shell::consent_prompt(spawn, true, "require_approval=remembered, ungranted"), 1);
  EXPECT_EQ(qel::cli::shell::consent_prompt(spawn, false, "require_approval=always"), 1);
  qel::store::GrantRow act{"shell-act:run", "own", "n1", std::nullopt};
  EXPECT_EQ(qel::cli::shell::consent_prompt_with_qualifier(act, false, "op 'run' is gated"), 1);
  auto err = ::testing::internal::GetCapturedStderr();
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(err,
            "CONSENT_PENDING:bash: spawn needs approval (require_approval=remembered, ungranted) — answer the consent "
            "notif, or allow always: `qel grant add spawn-shell own --qualifier bash`\n"
            "SHELL_APPROVAL_REQUIRED:bash: require_approval=always — per-spawn approval is interactive by definition "
            "(never persisted); re-run from a terminal\n"
            "SHELL_APPROVAL_REQUIRED:shell-act:run: op 'run' is gated — per-act approval is interactive by definition "
            "(never persisted); re-run from a terminal\n");
  EXPECT_TRUE(qel::store::grants::load_store().rows.empty());
}

// Off a terminal, an approval that may be made permanent is posted as a consent
// notification on the agent's anchor subnet (the node's only one when the agent names
// none); with no subnet to choose, nothing is posted and nothing said.
TEST_F(ShellVerbs, ApprovalOffATerminalPostsAConsentNotification) {
  auto subnet = [](const std::string& name) {
    qel::store::SubnetRecord r;
    r.name = name;
    r.seed_hex = qel::store::subnet::seed_hex(qel::store::subnet::new_seed());
    r.created = "1";
    return r;
  };
  ASSERT_TRUE(qel::store::identity::load_or_mint_node_key());
  auto pending = [&] {
    int saved = ::dup(STDIN_FILENO);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::close(null);
    qel::store::GrantRow spawn{"spawn-shell", "own", "n1", std::string("bash")};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qel::cli::shell::consent_prompt(spawn, true, "require_approval=remembered, ungranted"), 1);
    auto err = ::testing::internal::GetCapturedStderr();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    return err;
  };
  const std::string tail =
      "CONSENT_PENDING:bash: spawn needs approval (require_approval=remembered, ungranted) — answer the consent notif, "
      "or allow always: `qel grant add spawn-shell own --qualifier bash`\n";

  ASSERT_TRUE(qel::store::subnet::save_store({{subnet("lab"), subnet("ops")}}));
  EXPECT_EQ(pending(), tail);  // two subnets, none of them the agent's: dropped

  ASSERT_TRUE(qel::store::subnet::save_store({{subnet("lab")}}));
  auto err = pending();
  ASSERT_TRUE(err.starts_with("CONSENT_NOTIF:")) << err;
  EXPECT_TRUE(err.ends_with(" (answer it or use the grant-add line it carries)\n" + tail)) << err;
  auto db = qel::store::notif_store::open_db();
  ASSERT_TRUE(db);
  auto rows = qel::store::notif_store::list_all(*db, "lab");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].kind, "consent");
  EXPECT_EQ((*rows)[0].from_id, "own");
  EXPECT_NE((*rows)[0].body.find("qel grant add spawn-shell own --qualifier bash"), std::string::npos);
  // Asked again, the pending question replaces the first rather than piling up.
  (void)pending();
  rows = qel::store::notif_store::list_active(*db, "lab");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_TRUE(qel::store::grants::load_store().rows.empty());
}

TEST_F(ShellVerbs, EveryVerbNeedsAnOwnerAndRefusesOneOutsideTheHome) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"shell", "spawn", "bash"}, "NO_SELF: shell spawn needs an owner (--owner <id> or $VUN_SESSION_ID)"},
      {{"shell", "list"}, "NO_SELF: shell list needs an owner (--owner <id> or $VUN_SESSION_ID)"},
      {{"shell", "teardown", "t"}, "NO_SELF: shell teardown needs an owner (--owner <id>)"},
      {{"shell", "rename", "t", "a"}, "NO_SELF: shell rename needs an owner (--owner <id>)"},
      {{"shell", "cmd", "t", "run"}, "NO_SELF: shell cmd needs an owner (--owner <id> or $VUN_SESSION_ID)"},
      {{"shell", "drive", "t", "--type", "k", "p"},
       "NO_SELF: shell drive needs an owner (--owner <id> or $VUN_SESSION_ID)"},
      {{"shell", "tunnel", "t", "send"}, "NO_SELF: shell tunnel needs an owner (--owner <id> or $VUN_SESSION_ID)"},
      {{"shell", "send", "t", "hi"}, "NO_SELF: shell send needs an owner (--owner <id> or $VUN_SESSION_ID)"},
      {{"shell", "relink", "t"}, "NO_SELF: shell relink needs an owner (--owner <id> or $VUN_SESSION_ID)"},
  };
  for (const auto& c : cases) {
    auto r = shell_run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.err, c.line + "\n") << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
  }
  for (const char* bad : {"..", ".", "../own", "a/b"}) {
    auto r = shell_run({"shell", "list", "--owner", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_TRUE(r.err.starts_with("INVALID_OWNER:" + std::string(bad) + ": ")) << r.err;
  }
  EXPECT_FALSE(fs::exists(home_.path() / "shells"));
}

TEST_F(ShellVerbs, TheOwnerDefaultsToTheCallingSession) {
  home_.perch("agent", ",\"session_id\":\"sess-7\"");
  env_.set("VUN_SESSION_ID", "sess-7");
  auto r = shell_run({"shell", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "no shell instances for agent\n");
  // --owner wins over the session, an empty one included.
  EXPECT_EQ(shell_run({"shell", "list", "--owner", "own"}).out, "no shell instances for own\n");
  EXPECT_EQ(shell_run({"shell", "list", "--owner", ""}).out, "no shell instances for \n");
}

TEST_F(ShellVerbs, ListShowsInstancesAndSpawnableAdapters) {
  auto empty = shell_run({"shell", "list", "--owner", "own"});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "no shell instances for own\n");
  EXPECT_EQ(empty.err, "");
  auto empty_json = shell_run({"--json", "shell", "list", "--owner", "own"});
  EXPECT_EQ(empty_json.code, 0);
  EXPECT_EQ(empty_json.out, "{\n  \"owner\": \"own\",\n  \"shells\": [],\n  \"instantiable\": []\n}\n");

  adapter("relayer", manifest("relayer"));
  auto first = instance("relayer");
  auto second = instance("relayer", "term");
  auto full = shell_run({"shell", "list", "--owner", "own"});
  EXPECT_EQ(full.code, 0);
  EXPECT_EQ(full.out, first + " (relayer), offline\nterm → " + second +
                          " (relayer), offline\ninstantiable shell adapters (qel shell spawn <adapter>):\n"
                          "  relayer (broadcast=same-node)\n");
  auto js = shell_run({"--json", "shell", "list", "--owner", "own"});
  auto doc = qel::proto::json::parse_value(js.out);
  ASSERT_TRUE(doc) << js.out;
  auto shells = qel::proto::json::items(*qel::proto::json::member(*doc, "shells"));
  ASSERT_EQ(shells.size(), 2u);
  EXPECT_EQ(qel::proto::json::kind_of(*qel::proto::json::member(shells[0], "alias")), qel::proto::json::Kind::Null);
  EXPECT_EQ(qel::proto::json::string_of(*qel::proto::json::member(shells[1], "alias")), "term");
}

TEST_F(ShellVerbs, RenameKeepsAliasesUniqueAndTeardownFreesTheSlot) {
  adapter("relayer", manifest("relayer"));
  auto a = instance("relayer", "left");
  auto b = instance("relayer", "right");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"shell", "rename", a, "x@y", "--owner", "own"}, 2, "INVALID_ALIAS:x@y: "},
      {{"shell", "rename", a, "right", "--owner", "own"}, 1, "SHELL_RENAME_FAIL: alias already in use: right"},
      {{"shell", "rename", "nope", "z", "--owner", "own"}, 1, "SHELL_RENAME_FAIL: no shell instance matches: nope"},
      {{"shell", "rename", "left", "left", "--owner", "own"}, 0, "SHELL_RENAMED:" + a + " alias=left"},
      {{"shell", "rename", "left", "mid", "--owner", "own"}, 0, "SHELL_RENAMED:" + a + " alias=mid"},
      {{"shell", "teardown", "nope", "--owner", "own"}, 1, "SHELL_TEARDOWN_FAIL: no shell instance matches: nope"},
      {{"shell", "teardown", "mid", "--owner", "own"}, 0, "SHELL_TORNDOWN:" + a + " (slot + alias freed)"},
  };
  for (const auto& c : cases) {
    auto r = shell_run(c.args);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_TRUE(r.err.starts_with(c.line)) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir(a)));
  EXPECT_TRUE(fs::exists(dir(b)));
  // The freed number goes to the next instance; an adapter that went away does not
  // keep its instances alive.
  EXPECT_EQ(instance("relayer"), a);
  fs::remove_all(home_.path() / "adapters" / "relayer");
  auto gone = shell_run({"shell", "teardown", "right", "--owner", "own"});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_NE(gone.err.find("SHELL_TORNDOWN:" + b + " (slot + alias freed)"), std::string::npos) << gone.err;
  EXPECT_FALSE(fs::exists(dir(b)));
}

TEST_F(ShellVerbs, SendSignsTextAndFileOntoTheSpool) {
  adapter("relayer", manifest("relayer"));
  adapter("webby", manifest("webby", "http"));
  auto relay = instance("relayer");
  auto unlinked = instance("relayer", "fresh");
  auto web = instance("webby");
  ASSERT_TRUE(qel::client::shellhost::park_link_token(dir(web), "feedfacefeedfacefeedfacefeedface"));
  auto file = home_.write("payload.bin", "twelve bytes");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const std::vector<Case> refusals = {
      {{"shell", "send", relay, "--owner", "own"}, 2, "USAGE: shell send <ref> [text] [--file <path>]"},
      {{"shell", "send", "nope", "hi", "--owner", "own"}, 1, "NO_SHELL:nope: no such instance for own"},
      {{"shell", "send", relay + "@elsewhere", "hi", "--owner", "own"}, 1,
       "NO_SHELL:" + relay + "@elsewhere: no such instance for own"},
      {{"shell", "send", "fresh", "hi", "--owner", "own"}, 1,
       "NO_LINK:" + unlinked + ": no link token parked (instance never launched)"},
      {{"shell", "send", web, "hi", "--owner", "own"}, 1,
       "SHELL_RECEIPT_UNSUPPORTED:" + web + ": command_receipt=http is not implemented yet"},
  };
  for (const auto& c : refusals) {
    auto r = shell_run(c.args);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.err, c.line + "\n");
  }
  for (const auto& id : {unlinked, web}) {
    auto rows = qel::store::spool::list_undelivered(dir(id));
    EXPECT_TRUE(!rows || rows->empty()) << id;
  }

  const std::string token = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(qel::client::shellhost::park_link_token(dir(relay), token));
  auto r = shell_run({"shell", "send", relay, "hello <there>", "--file", file.string(), "--owner", "own"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto at = r.err.find("file xfer-id=shx-");
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string xfer = r.err.substr(at + 13, r.err.find(' ', at + 13) - (at + 13));
  EXPECT_EQ(r.err, "SHELL_SPOOLED:" + relay + " text + file xfer-id=" + xfer + " (relay drain: api poll --link)\n");

  auto rows = qel::store::spool::list_undelivered(dir(relay));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const auto key = qel::client::shelllink::link_key(token);
  const std::string rel = "files/" + xfer + "-payload.bin";
  EXPECT_EQ((*rows)[0].body, qel::client::shelllink::tag_record(
                                 key, qel::client::shelllink::encode_text_record("own", "hello <there>")));
  EXPECT_EQ((*rows)[1].body, qel::client::shelllink::tag_record(
                                 key, qel::client::shelllink::encode_file_record("own", xfer, rel, "payload.bin")));
  EXPECT_EQ(qel::test::slurp(dir(relay) / rel), "twelve bytes");
  EXPECT_EQ(qel::test::slurp(qel::cli::transfer_progress_path(xfer)),
            "{\"xfer_id\":\"" + xfer + "\",\"path\":\"" + rel +
                "\",\"bytes_done\":12,\"bytes_total\":12,\"state\":\"done\"}");

  // A file that cannot be read spools nothing more.
  auto missing = shell_run({"shell", "send", relay, "--file", (home_.path() / "absent").string(), "--owner", "own"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("SHELL_SEND_FAIL:" + relay + ": read " + (home_.path() / "absent").string()))
      << missing.err;
  EXPECT_EQ(qel::store::spool::list_undelivered(dir(relay))->size(), 2u);
}

TEST_F(ShellVerbs, CmdChecksTheVocabularyBeforeSpooling) {
  adapter("relayer", manifest("relayer"));
  auto id = instance("relayer");
  const std::string token = "00112233445566778899aabbccddeeff";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const std::vector<Case> before_link = {
      {{"shell", "cmd", "--owner", "own", id}, 2, "USAGE: shell cmd <ref> <op> [args…]"},
      {{"shell", "cmd", "--owner", "own", "nope", "run", "ls"}, 1, "NO_SHELL:nope: no such instance for own"},
      {{"shell", "cmd", "--owner", "own", id, "run", "ls"}, 1,
       "NO_LINK:" + id + ": no link token parked (instance never launched)"},
  };
  for (const auto& c : before_link) {
    auto r = shell_run(c.args);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_EQ(r.err, c.line + "\n");
  }
  ASSERT_TRUE(qel::client::shellhost::park_link_token(dir(id), token));
  auto refused = shell_run({"shell", "cmd", "--owner", "own", id, "reboot"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("SHELL_CMD_REFUSED:" + id + ": unknown op 'reboot'")) << refused.err;
  auto too_many = shell_run({"shell", "cmd", "--owner", "own", id, "run", "a", "b"});
  EXPECT_EQ(too_many.code, 1);
  EXPECT_TRUE(too_many.err.starts_with("SHELL_CMD_REFUSED:" + id + ": op 'run' takes at most 1 arg(s)")) << too_many.err;
  EXPECT_TRUE(qel::store::spool::list_undelivered(dir(id))->empty());

  auto ok = shell_run({"shell", "cmd", "--owner", "own", id, "run", "echo --hi"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err, "SHELL_SPOOLED:" + id + " op=run (relay drain: api poll --link)\n");
  auto rows = qel::store::spool::list_undelivered(dir(id));
  ASSERT_EQ(rows->size(), 1u);
  auto space = (*rows)[0].body.find(' ');
  ASSERT_NE(space, std::string::npos);
  EXPECT_TRUE(qel::client::shelllink::verify_link_tag(qel::client::shelllink::link_key(token),
                                                      (*rows)[0].body.substr(space + 1),
                                                      (*rows)[0].body.substr(0, space)));
  EXPECT_NE((*rows)[0].body.find("echo --hi"), std::string::npos);
}

TEST_F(ShellVerbs, AGatedOpWaitsForItsGrant) {
  adapter("gated", manifest("gated", "relay",
                            "") + "\n[shell.capabilities.wipe]\nargs = []\nrequire_approval = \"remembered\"\n"
                                  "class_key = \"destructive\"\n[shell.capabilities.halt]\nargs = []\n"
                                  "require_approval = \"always\"\n");
  auto id = instance("gated");
  ASSERT_TRUE(qel::client::shellhost::park_link_token(dir(id), "0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(qel::store::identity::load_or_mint_node_key());
  const std::string node = *qel::store::identity::own_node_hex();

  // Off a terminal nobody can answer: a remembered gate says how to grant it, an
  // always gate refuses; neither spools.
  auto pending = shell_run({"shell", "cmd", "--owner", "own", id, "wipe"});
  EXPECT_EQ(pending.code, 1);
  EXPECT_EQ(pending.err,
            "CONSENT_PENDING:shell-act:wipe: op 'wipe' is gated — answer the consent notif, or allow always: `qel "
            "grant add shell-act:wipe own --qualifier destructive`\n");
  auto always = shell_run({"shell", "cmd", "--owner", "own", id, "halt"});
  EXPECT_EQ(always.code, 1);
  EXPECT_EQ(always.err,
            "SHELL_APPROVAL_REQUIRED:shell-act:halt: op 'halt' is gated — per-act approval is interactive by "
            "definition (never persisted); re-run from a terminal\n");
  EXPECT_TRUE(qel::store::spool::list_undelivered(dir(id))->empty());

  // The grant of exactly that tuple lets the remembered op through.
  auto grants = qel::store::grants::load_store();
  grants.rows.push_back({"shell-act:wipe", "own", node, std::string("destructive")});
  ASSERT_TRUE(qel::store::grants::save_store(grants));
  auto granted = shell_run({"shell", "cmd", "--owner", "own", id, "wipe"});
  EXPECT_EQ(granted.code, 0) << granted.err;
  EXPECT_EQ(granted.err, "SHELL_SPOOLED:" + id + " op=wipe (relay drain: api poll --link)\n");
  EXPECT_EQ(qel::store::spool::list_undelivered(dir(id))->size(), 1u);
}

TEST_F(ShellVerbs, SpawnRefusesBeforeMintingAnything) {
  adapter("capped", manifest("capped", "relay", "max_instances_per_owner = 0\nover_cap = \"reject\"\n"));
  adapter("asking", manifest("asking", "relay", "require_approval = \"always\"\n"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"shell", "spawn", "capped", "--alias", "a:b", "--owner", "own"}, 2, "INVALID_ALIAS:a:b: "},
      {{"shell", "spawn", "nosuch", "--owner", "own"}, 1,
       "SHELL_ADAPTER_UNREGISTERED:nosuch: not an active registered kind=\"shell\" adapter / valid profile on this "
       "node ("},
      {{"shell", "spawn", "capped", "--owner", "own"}, 1,
       "SHELL_CAP_REACHED:capped: 0/0 instance(s) exist for own (over_cap=reject; teardown one to free a slot)"},
      {{"shell", "spawn", "asking", "--owner", "own"}, 1,
       "SHELL_APPROVAL_NO_IDENTITY:asking: this spawn is approval-gated and grant tuples are node-scoped, but this "
       "node has no identity yet"},
  };
  for (const auto& c : cases) {
    auto r = shell_run(c.args);
    EXPECT_EQ(r.code, c.code) << c.line;
    EXPECT_TRUE(r.err.starts_with(c.line)) << r.err;
  }
  EXPECT_TRUE(qel::store::shellinfo::list_shells(vunery_, "own").empty());
}

TEST_F(ShellVerbs, RelinkOfAnUnknownInstanceAndAnOnlineOne) {
  adapter("relayer", manifest("relayer"));
  auto id = instance("relayer");
  auto none = shell_run({"shell", "relink", "nope", "--owner", "own"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "NO_SHELL:nope: no such instance for own\n");

  // A record that says online over a process that runs (this one) is online.
  ASSERT_TRUE(qel::store::shellinfo::record_launch(dir(id), static_cast<std::uint32_t>(::getpid()), 1));
  auto info = *qel::store::shellinfo::read_info(dir(id));
  info.status = "online";
  ASSERT_TRUE(qel::store::shellinfo::write_info(dir(id), info));
  auto online = shell_run({"shell", "relink", id, "--owner", "own"});
  EXPECT_EQ(online.code, 1);
  EXPECT_TRUE(online.err.starts_with("SHELL_ALREADY_ONLINE:" + id + ": relink is the online switch")) << online.err;
}

TEST(ShellSendFiles, NamesAndProgressRecords) {
  EXPECT_EQ(qel::cli::default_file_name("/tmp/a/report.txt"), "report.txt");
  EXPECT_EQ(qel::cli::default_file_name("/"), "blob");
  EXPECT_EQ(qel::cli::default_file_name(""), "blob");
  EXPECT_EQ(qel::cli::transfer_progress_json("shx-1", "files/shx-1-a", 9, "active", 0),
            "{\"xfer_id\":\"shx-1\",\"path\":\"files/shx-1-a\",\"bytes_done\":0,\"bytes_total\":9,\"state\":\"active\"}");
  qel::cli::testing::TempHome home;
  EXPECT_EQ(qel::cli::transfer_progress_path("shx-9/../x y"), home.path() / "transfers" / "shx-9____x_y.recv.json");
}

}  // namespace
