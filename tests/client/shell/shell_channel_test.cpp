// Shell channel records: their shapes, the cmd vocabulary check and re-tagging when
// the link token changes.
#include <gtest/gtest.h>

#include "client/shell/shell_channel.hpp"
#include "platform/fs/fs.hpp"
#include "runtime/manifest/manifest_load.hpp"
#include "daemon/shell_test_fixture.hpp"
#include "store/db/spool.hpp"

namespace qel::daemon::testing {
namespace {

using namespace qel::client;
using namespace shelllink;

// Builds a minimal manifest and returns its shell part. The text in caps lands straight after the
// spawn key, so bare keys would join the [shell] table, while a table header such as
// [shell.capabilities.zap] opens its own. A manifest that does not load marks the test failed but
// does not stop it: the caller goes on with a default Shell.
runtime::manifest::Shell shell_with(const std::string& caps) {
  auto m = runtime::manifest::load_manifest(
      "[adapter]\nname = \"d\"\nkind = \"shell\"\nversion = \"1\"\nmin_qel_core_version = \"0.1\"\n[shell]\nspawn = "
      "\"sh\"\n" +
      caps);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return m ? *m->shell : runtime::manifest::Shell{};
}

TEST(ShellChannel, CmdVocabulary) {
  // The tables are declared as zap, copy, dup, yet the refusal expected below lists copy, dup,
  // zap: the set is reported in sorted order, not manifest order.
  auto shell = shell_with(
      "[shell.capabilities.zap]\n[shell.capabilities.copy]\nargs = [\"from\", \"to\", \"mode\"]\n"
      "[shell.capabilities.dup]\nargs = [\"a\", \"a\"]\n");
  struct Case {
    std::string op;
    std::vector<std::string> args;
    std::string want;  // the object, or the refusal
  };
  std::vector<Case> cases = {
      {"copy", {"x", "y"}, R"({"from":"x","to":"y"})"},
      {"copy", {}, "{}"},
      {"copy", {"q\"\\\n\x01é"}, R"({"from":"q\"\\\n\u0001é"})"},
      {"dup", {"1", "2"}, R"({"a":"2"})"},
      {"zap", {"1"}, "op 'zap' takes at most 0 arg(s) [], got 1"},
      {"copy", {"1", "2", "3", "4"}, "op 'copy' takes at most 3 arg(s) [from, to, mode], got 4"},
      {"Copy", {},
       "unknown op 'Copy' — the cmd capability set is [copy, dup, zap]; send-payload verbs and drive types are not "
       "listed here; see the adapter's manifest"},
  };
  for (auto& c : cases) {
    auto r = client::shelllink::check_cmd_vocabulary(shell, c.op, c.args);
    // Success and refusal both carry text, so one comparison serves both kinds of case.
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.op;
  }
  auto none = client::shelllink::check_cmd_vocabulary(shell_with(""), "x", {});
  EXPECT_EQ(none.error(),
            "unknown op 'x' — the cmd capability set is []; send-payload verbs and drive types are not listed here; "
            "see the adapter's manifest");
}

TEST(ShellChannel, RecordShapes) {
  // The JSON body is escaped for markup, so its quotes and angle brackets cannot end the element
  // early.
  EXPECT_EQ(client::shelllink::encode_command_record("alice", "run", R"({"cmd":"a<b"})"),
            R"(<EVENT type="shell_command" from="alice" op="run">{&quot;cmd&quot;:&quot;a&lt;b&quot;}</EVENT>)");
  EXPECT_EQ(client::shelllink::encode_boundary_record("alice", "boot", 7), R"(<EVENT type="boundary" from="alice" kind="boot" seq="7"></EVENT>)");
  EXPECT_EQ(client::shelllink::encode_activity_record("alice", true, 12), R"(<EVENT type="activity" from="alice" state="idle" since="12"></EVENT>)");
  // Absent values leave their attributes out instead of writing them empty; the viewer count is
  // written even at 0.
  EXPECT_EQ(client::shelllink::encode_attach_record("alice", false, std::nullopt, 0, {}, std::nullopt),
            R"(<EVENT type="attach" from="alice" controlled="no" viewers="0"></EVENT>)");
  EXPECT_EQ(client::shelllink::encode_attach_record("alice", true, "n1", 2, {"n2", "n3"}, "now"),
            R"(<EVENT type="attach" from="alice" controlled="yes" viewers="2" controller-node="n1" viewer-nodes="n2,n3" changed="now"></EVENT>)");
  EXPECT_EQ(client::shelllink::encode_io_record("a", "MSG_IN", "hi", std::nullopt, false, true), R"(<EVENT type="io" from="a" kind="MSG_IN" mid="1">hi</EVENT>)");

  // The limit is inclusive: text of exactly this many bytes goes out whole and unmarked.
  std::string exact(client::shelllink::kIoTextLimit, 'x');
  EXPECT_EQ(client::shelllink::encode_io_record("a", "k", exact, 1, false, false).find("truncated"), std::string::npos);
  // One byte over, with a two-byte character across the limit: cut before it.
  std::string over(client::shelllink::kIoTextLimit - 1, 'x');
  over += "é";
  auto rec = client::shelllink::encode_io_record("a", "k", over, 1, false, false);
  EXPECT_NE(rec.find(R"(seq="1" truncated="1">)"), std::string::npos);
  // The closing tag must follow the last x directly, which shows that no half of the split
  // character was left behind.
  EXPECT_NE(rec.find(std::string(client::shelllink::kIoTextLimit - 1, 'x') + "</EVENT>"), std::string::npos);
}

class ShellRetagTest : public ShellHomeTest {};

TEST_F(ShellRetagTest, RowsFollowTheCurrentToken) {
  auto dir = shell_dir("alice", "s");
  std::filesystem::create_directories(dir);
  // Three keys for three cases: old is the retired link, new the current one, and other belongs to
  // neither and must never be re-tagged.
  auto old_key = client::shelllink::link_key("old"), new_key = client::shelllink::link_key("new"), other = client::shelllink::link_key("other");
  auto rec = client::shelllink::encode_text_record("alice", "hello");
  auto under_old = client::shelllink::tag_record(old_key, rec);

  // Handed out: re-tagged from the retired token, the stored row untouched.
  ASSERT_TRUE(platform::fs::write_file(dir / "link.token.retired", "old"));
  // Only the directory and the new key are passed in; the old key has to come from the retired
  // token file written above.
  EXPECT_EQ(client::shelllink::retag_for_current_link(dir, new_key, under_old), client::shelllink::tag_record(new_key, rec));
  EXPECT_EQ(client::shelllink::retag_for_current_link(dir, new_key, client::shelllink::tag_record(new_key, rec)), client::shelllink::tag_record(new_key, rec));
  // A record tagged under an unrelated key keeps its tag, so re-tagging does not make it verify
  // under the current link.
  EXPECT_EQ(client::shelllink::retag_for_current_link(dir, new_key, client::shelllink::tag_record(other, rec)), client::shelllink::tag_record(other, rec));
  // Text without a valid tag comes back unchanged.
  EXPECT_EQ(client::shelllink::retag_for_current_link(dir, new_key, "no space here"), "no space here");

  // Stored: only undelivered rows under the old key are rewritten.
  ASSERT_TRUE(client::shellhost::spool_to_shell(vunery_, "alice", "s", under_old));
  ASSERT_TRUE(client::shellhost::spool_to_shell(vunery_, "alice", "s", client::shelllink::tag_record(other, rec)));
  ASSERT_TRUE(client::shellhost::spool_to_shell(vunery_, "alice", "s", under_old));
  auto rows = store::spool::list_undelivered(dir);
  ASSERT_EQ(rows->size(), 3u);
  std::int64_t first = rows->front().id;
  // Marking the first old-key row delivered leaves one row under other and one under old, which is
  // why the re-tagging below counts 1 and not 2.
  ASSERT_TRUE(store::spool::mark_delivered(dir, std::span<const std::int64_t>(&first, 1)));
  EXPECT_EQ(client::shelllink::retag_pending(dir, old_key, new_key), 1u);
  // The rows are listed again because the earlier list was read before the bodies were rewritten.
  rows = store::spool::list_undelivered(dir);
  ASSERT_EQ(rows->size(), 2u);
  // Spool order is kept: the row under the other key still comes first with its tag intact, and
  // the rewritten one follows.
  EXPECT_TRUE(client::shelllink::verifies(other, (*rows)[0].body));
  EXPECT_TRUE(client::shelllink::verifies(new_key, (*rows)[1].body));
}

}  // namespace
}  // namespace qel::daemon::testing
