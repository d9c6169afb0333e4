// qel send --attachment against a real daemon: the snapshot is registered through the
// seed pipe, the message carries the link, and later edits of the file do not reach
// what is served.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/serve_host.hpp"
#include "e2e/e2e_home.hpp"
#include "e2e/home_test.hpp"
#include "platform/fd.hpp"
#include "platform/proc/process.hpp"
#include "proto/event.hpp"
#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/serving/serving.hpp"
#include "store/db/spool.hpp"
#include "platform/fs/fs.hpp"
#include "support/serving_history.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qel::e2e::eventually;
using qel::e2e::Ran;
using qel::e2e::slurp;

class SendAttachE2E : public qel::e2e::ExportedHomeTest {
 protected:
  SendAttachE2E() : ExportedHomeTest("qel-att") {}

  void TearDown() override {
    (void)run_qel({"node", "stop", "--force"}, "", 20s);
    t_.sweep();
    qel::e2e::kill_and_reap(daemon_);
  }

  std::map<std::string, std::string> env() const override {
    auto e = t_.env();
    e["QEL_TEST_EPHEMERAL_ADVISORY_PORTS"] = "1";
    e["COMPUTERNAME"] = "Box";
    return e;
  }
  std::vector<std::string> removed_env() const override {
    return {"SUDO_UID", "SUDO_GID", "PKEXEC_UID", "VUN_SESSION_ID", "QEL_AGENT_ID", "QEL_ENDPOINT_ID",
            "QEL_API_TOKEN", "QEL_SESSION_ID", "QEL_DOCS_PORT", "CLICOLOR_FORCE", "FORCE_COLOR"};
  }

  // A short qel command with `input` on standard input; standard error captured.
  Ran run_qel(std::vector<std::string> args, const std::string& input, std::chrono::seconds bound = 30s) const {
    Ran r = qel::e2e::run_child(options(std::move(args)), {.input = input}, bound);
    if (!r.trouble.empty()) ADD_FAILURE() << r.trouble;
    return r;
  }

  void start_daemon() {
    ASSERT_NO_FATAL_FAILURE(spawn_daemon());
    ASSERT_TRUE(eventually([] { return qel::client::is_running(); }, 15s)) << log();
  }

  void make_perch(const std::string& id) {
    auto dir = home_ / "vunery" / id;
    fs::create_directories(dir);
    std::ofstream(dir / "info.json") << R"({"id":")" << id
                                     << R"(","started":"0","state":"live_agent","pid":0,"session_id":""})";
  }
};


TEST_F(SendAttachE2E, TheMessageCarriesLinksToSnapshotsTakenAtSendTime) {
  start_daemon();
  auto port = qel::client::servehost::query_docs_port(qel::client::seed_socket_name());
  ASSERT_TRUE(port) << port.error().text << "\n" << log();
  make_perch("inbox");
  auto file = root_ / "work" / "notes.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "as sent";

  auto r = run_qel({"send", "inbox", "--from", "ops:alice", "--attachment", file.string(), "--ttl", "1h"},
                   "see the notes\n");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string url = "http://localhost:" + std::to_string(*port) + "/box/f/notes.txt";
  EXPECT_NE(r.err.find("ATTACHED:notes.txt: " + url + " (7 bytes, ttl 1h)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("QUEUED:inbox"), std::string::npos) << r.err;

  auto rows = qel::store::spool::drain_inbox(
      qel::store::perch::endpoint_dir("inbox"),
      qel::store::spool::taker_stamp(qel::store::spool::TakenLeg::HookPoll, {}, {}));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  auto ev = qel::proto::event::parse_event((*rows)[0].body);
  ASSERT_TRUE(ev) << (*rows)[0].body;
  auto links = qel::proto::event::attr(*ev, "attachments");
  ASSERT_TRUE(links) << (*rows)[0].body;
  EXPECT_EQ(*links, R"([{"name":"notes.txt","url":")" + url + R"(","bytes":7}])");
  EXPECT_EQ(ev->body, "see the notes");

  // The file changes after the send; the served snapshot does not.
  std::ofstream(file, std::ios::trunc) << "edited later";
  auto reg = qel::store::serving::read_registry_at(home_ / "serve" / "registry");
  ASSERT_TRUE(reg) << reg.error().text;
  ASSERT_EQ(reg->entries.size(), 1u);
  EXPECT_EQ(reg->entries[0].ttl_ms, std::optional<std::uint64_t>(3600000));
  EXPECT_EQ(slurp(reg->entries[0].path), "as sent");

  // A directory is refused before the daemon is asked; nothing more is registered.
  auto dir = run_qel({"send", "inbox", "--attachment", file.parent_path().string()}, "x");
  EXPECT_EQ(dir.code, 1);
  EXPECT_NE(dir.err.find("ATTACHMENT_REFUSED:" + file.parent_path().string() +
                         ": an attachment must be a regular file (nothing was sent)"),
            std::string::npos)
      << dir.err;
  auto after = qel::store::serving::read_registry_at(home_ / "serve" / "registry");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->entries.size(), 1u);
}

// A home whose serving registry an older build brought near its bound with the names of
// some 30,000 attachments long expired: `qel send --attachment` goes on being taken,
// each one sent and then removed (`qel serve rm`), far past what the old history left
// room for, and the last one is served.
TEST_F(SendAttachE2E, AttachmentsAreTakenPastTheHistorysOldBound) {
  namespace sv = qel::store::serving;
  const auto registry = home_ / "serve" / "registry";
  const auto history = qel::test::attachment_history((home_ / "serve" / "snapshots").string(),
                                                     qel::platform::fs::state_file_limit, 8192);
  ASSERT_TRUE(sv::save_registry(history, registry));
  start_daemon();
  make_perch("inbox");
  auto file = root_ / "work" / "notes.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "as sent";
  std::string name;
  for (int i = 0; i < 80; ++i) {
    auto r = run_qel({"send", "inbox", "--from", "ops:alice", "--attachment", file.string()}, "notes\n");
    ASSERT_EQ(r.code, 0) << i << ": " << r.err;
    const auto at = r.err.find("ATTACHED:");
    ASSERT_NE(at, std::string::npos) << r.err;
    name = r.err.substr(at + 9, r.err.find(':', at + 9) - at - 9);
    if (i + 1 == 80) break;
    Ran rm = run_qel({"serve", "rm", name}, "");
    ASSERT_EQ(rm.code, 0) << i << ": " << rm.err << rm.out;
  }
  auto reg = sv::read_registry_at(registry);
  ASSERT_TRUE(reg) << reg.error().text;
  ASSERT_EQ(reg->entries.size(), 1u);
  EXPECT_EQ(reg->entries[0].served_name, name);
  EXPECT_EQ(slurp(reg->entries[0].path), "as sent");
  EXPECT_LE(fs::file_size(registry), qel::platform::fs::state_file_limit);
}

}  // namespace
