// Text another node sends is shown, never obeyed: B's machine label carries a bidi
// override, a title-setting escape, a screen clear, a C1 CSI and an isolate; what B's
// endpoint says of itself (its description), a notification B issues and what its
// session's digest holds carry title escapes, screen clears, C1, DEL and bidi controls.
// A, across a link between two network namespaces, prints each of them in every
// listing, status and detail view, their --json documents, the banners of `qel rc` and
// `qel go`, and B prints its digest's stream, without one raw control character (but the
// tab and the line ends qel writes itself), C1 control, ESC, DEL or bidi control: the
// text view shows each in its visible form, the JSON as JSON escapes that read back to
// the very text B sent.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/mesh/pair_nodes.hpp"  // before the machines: they use its address look-up
#include "e2e/mesh/netns/machines_netns.hpp"
#include "platform/utf8.hpp"
#include "proto/oneline.hpp"

// A namespace of its own: the tests are built in unity chunks with other files.
namespace qel::e2e::hostile_labels {

using namespace std::chrono_literals;
// What a failing check prints of an output: shown, so that the log obeys none of it.
using proto::oneline::visible_lines;

// U+202E (right-to-left override) and U+202C around an X, an OSC that sets the window
// title ended by BEL, a screen clear, a C1 CSI (U+009B) and an isolate.
const std::string kLabel = "nodeb\u202eX\u202c\x1b]0;PWN\a\x1b[2Jz\u009b31mQ\u2066";
const std::string kLabelShown = "nodeb\\u{202e}X\\u{202c}\\u{1b}]0;PWN\\u{7}\\u{1b}[2Jz\\u{9b}31mQ\\u{2066}";
const std::string kLabelJson = "nodeb\\u202eX\\u202c\\u001b]0;PWN\\u0007\\u001b[2Jz\\u009b31mQ\\u2066";
// What a session's agent may write as its description: a title escape and a screen clear.
const std::string kDescription = "dsc\x1b]0;PWNDESC\a \x1b[2Jz";
const std::string kDescriptionShown = "dsc\\u{1b}]0;PWNDESC\\u{7} \\u{1b}[2Jz";
const std::string kDescriptionJson = "dsc\\u001b]0;PWNDESC\\u0007 \\u001b[2Jz";
// A notification's body: a C1 CSI (U+009B) that clears the screen, and an isolate.
const std::string kNotice = "notice\u009b2J\u2066here\u2069";
const std::string kNoticeShown = "notice\\u{9b}2J\\u{2066}here\\u{2069}";
const std::string kNoticeJson = "notice\\u009b2J\\u2066here\\u2069";
// What B's session says in its digest: an override, a C1 CSI, DEL and an isolate.
const std::string kBody = "body\u202eX\u202c\u009b31m\x7f\u2067Q";
const std::string kBodyShown = "body\\u{202e}X\\u{202c}\\u{9b}31m\\u{7f}\\u{2067}Q";
const std::string kBodyJson = "body\\u202eX\\u202c\\u009b31m\\u007f\\u2067Q";

// The first character a terminal would obey rather than show, as "U+XXXX at N"; empty
// when there is none. Tab and line ends pass: qel writes them itself.
std::string first_obeyed(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = platform::utf8::decode_utf8(text, i);
    const char32_t ch = c.ch;
    const bool line_end = ch == U'\n' || (ch == U'\r' && text.compare(i + 1, 1, "\n") == 0);
    const bool obeyed = (ch < 0x20 && ch != U'\t' && !line_end) || (ch >= 0x7f && ch <= 0x9f) ||
                        (ch >= 0x202a && ch <= 0x202e) || (ch >= 0x2066 && ch <= 0x2069);
    if (c.valid && obeyed) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "U+%04X at %zu", static_cast<unsigned>(ch), i);
      return buf;
    }
    i += c.len;
  }
  return "";
}

// Whether a JSON document holds `want` as a string value somewhere.
bool holds_string(const nlohmann::json& j, const std::string& want) {
  if (j.is_string()) return j.get<std::string>() == want;
  if (j.is_object() || j.is_array())
    for (const auto& v : j)
      if (holds_string(v, want)) return true;
  return false;
}

// One command on one machine, and the forms of the hostile texts its output must show.
struct Printing {
  const char* what;
  bool on_a;  // else on B
  std::vector<std::string> args;
  std::vector<std::string> shown;  // each must appear in the output as it is
  bool json = false;               // the output is a JSON document holding `raw` as values
  std::vector<std::string> raw = {};
};

class HostileLabelsNetns : public TwoMachinesNetns {
 protected:
  void SetUp() override {
    TwoMachinesNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a_.lan_discovery = b_.lan_discovery = true;
    b_.label = kLabel;
  }

  // lab between A and B over the link, beta running on B with the hostile description,
  // A listing it; B's notification in A's store.
  void meet() {
    ASSERT_NO_FATAL_FAILURE(create_lab());
    ASSERT_EQ(run(b_, {"node", "start"}).code, 0) << said();
    ASSERT_NO_FATAL_FAILURE(join_lab());
    ASSERT_EQ(run(b_, {"endpoint", "create", "beta"}).code, 0) << said();
    ASSERT_EQ(run(b_, {"endpoint", "description", "set", kDescription, "--id", "beta"}).code, 0) << said();
    ASSERT_EQ(run(b_, {"endpoint", "start", "beta"}).code, 0) << said();
    ASSERT_EQ(run(b_, {"subnet", "notify", kNotice, "--target", "lab", "--from", "beta"}).code, 0) << said();
    ASSERT_TRUE(eventually([&] {
      auto r = run(a_, {"--json", "endpoint", "list", "--detail"});
      auto j = nlohmann::json::parse(r.out, nullptr, false);
      return holds_string(j, kDescription) && holds_string(j, kLabel);
    }, 90s, 500ms)) << said();
    ASSERT_TRUE(eventually([&] { return has(run(a_, {"endpoint", "list"}).out, "beta"); }, 60s, 500ms)) << said();
    ASSERT_TRUE(eventually([&] { return has(run(a_, {"subnet", "status", "lab", "--nodes"}).out, "nodeb"); }, 60s,
                           500ms))
        << said();
    ASSERT_TRUE(eventually([&] { return has(run(a_, {"notif", "list"}).out, "notice"); }, 60s, 500ms)) << said();
  }

  // Runs `c` and checks that what it printed shows every hostile text and obeys none.
  void prints_shown(const Printing& c) {
    SCOPED_TRACE(c.what);
    auto r = run(c.on_a ? a_ : b_, c.args);
    EXPECT_EQ(r.code, 0) << said();
    EXPECT_EQ(first_obeyed(r.out), "") << visible_lines(r.out);
    EXPECT_EQ(first_obeyed(r.err), "") << visible_lines(r.err);
    for (const auto& s : c.shown) EXPECT_TRUE(has(r.out, s)) << "no " << s << " in\n" << visible_lines(r.out + r.err);
    if (!c.json) return;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    for (const auto& text : c.raw) EXPECT_TRUE(holds_string(j, text)) << r.out;
  }

  // Whether A lists beta suspended, as it does once B stopped it.
  bool a_lists_beta_suspended() {
    std::istringstream in(run(a_, {"endpoint", "list", "--show-all"}).out);
    for (std::string line; std::getline(in, line);)
      if (has(line, " beta ")) return has(line, "SUSPENDED");
    return false;
  }
};

TEST_F(HostileLabelsNetns, EveryViewShowsWhatAnotherNodeSentAndObeysNoneOfIt) {
  ASSERT_NO_FATAL_FAILURE(meet());
  const std::vector<Printing> cases = {
      {"subnet status --nodes", true, {"subnet", "status", "lab", "--nodes"}, {kLabelShown}},
      {"subnet status --nodes --json", true, {"--json", "subnet", "status", "lab", "--nodes"}, {kLabelJson}, true,
       {kLabel}},
      {"endpoint list", true, {"endpoint", "list"}, {kLabelShown}},
      {"endpoint list --show-all", true, {"endpoint", "list", "--show-all"}, {kLabelShown}},
      {"endpoint list --detail", true, {"endpoint", "list", "--detail"}, {kLabelShown, kDescriptionShown}},
      {"endpoint list --json", true, {"--json", "endpoint", "list", "--detail"}, {kLabelJson, kDescriptionJson},
       true, {kLabel, kDescription}},
      {"notif list", true, {"notif", "list"}, {kNoticeShown}},
      {"notif list --json", true, {"--json", "notif", "list"}, {kNoticeJson}, true, {kNotice}},
      {"endpoint description show", false, {"endpoint", "description", "show", "beta"}, {kDescriptionShown}},
      {"endpoint description show --json", false, {"--json", "endpoint", "description", "show", "beta"},
       {kDescriptionJson}, true, {kDescription}},
      {"endpoint list on B", false, {"endpoint", "list", "--detail"}, {kDescriptionShown}},
  };
  for (const auto& c : cases) prints_shown(c);
}

// The roads beside the views: B's digest of beta holds the hostile text and a terminal
// on B holds beta's controls. A's `qel rc` and `qel go` of beta say who holds them,
// naming B by its label; B's follow of the digest streams it as JSON lines; once beta is
// stopped, A's `qel rc` says there is no live session on B.
TEST_F(HostileLabelsNetns, TheAttachBannersAndTheDigestStreamShowWhatAnotherNodeSent) {
  ASSERT_NO_FATAL_FAILURE(meet());
  {
    std::ofstream out(b_.endpoint_dir("beta") / "digest.log", std::ios::app);
    for (const char* role : {"input", "agent"})
      out << nlohmann::json{{"role", role}, {"text", kBody}}.dump() << "\n";
  }
  // The follow, begun on B: its first line is the whole digest.
  const auto followed = dir_.path() / "follow.out", follow_err = dir_.path() / "follow.err";
  std::optional<qel::platform::ChildProcess> follower;
  {
    auto o = b_.command({"--json", "endpoint", "digest", "beta", "--follow"});
    const int out = ::open(followed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(follow_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    o.stdout_fd = out;
    o.stderr_fd = err;
    o.null_stdio = true;
    if (auto c = qel::platform::spawn(o)) follower.emplace(std::move(*c));
    ::close(out);
    ::close(err);
  }
  ASSERT_TRUE(follower);
  auto first_line = [&] {
    const auto text = slurp(followed);
    const auto lf = text.find('\n');
    return lf == std::string::npos ? std::string() : text.substr(0, lf + 1);
  };
  EXPECT_TRUE(eventually([&] { return !first_line().empty(); }, 60s, 100ms)) << slurp(follow_err) << said();

  auto o = b_.command({"rc", "beta"});
  o.env["NO_COLOR"] = "1";
  auto p = qel::platform::spawn_pty(o, 50, 200);
  ASSERT_TRUE(p);
  std::optional<qel::e2e::PtyReader> at_b(std::in_place, std::move(*p));
  ASSERT_TRUE(at_b->seen("qel$")) << at_b->output() << said();
  ASSERT_TRUE(eventually([&] { return holds_controlled_row(a_.identity(), "lab", b_.id, "beta"); }, 60s, 250ms))
      << said();
  const std::string at = beta_at();
  const std::string controlled = "'" + at + "' is controlled by a terminal on " + kLabelShown;
  const std::vector<Printing> cases = {
      {"rc of beta held on B", true, {"rc", at}, {controlled}},
      {"go of beta held on B", true, {"go", at}, {controlled}},
      {"endpoint digest", true, {"endpoint", "digest", at}, {kBodyShown}},
      {"endpoint digest --json", true, {"--json", "endpoint", "digest", at}, {kBodyJson}, true, {kBody}},
  };
  for (const auto& c : cases) prints_shown(c);

  {
    SCOPED_TRACE("endpoint digest --follow --json on B");
    const auto line = first_line();
    EXPECT_EQ(first_obeyed(line), "") << visible_lines(line);
    EXPECT_EQ(first_obeyed(slurp(follow_err)), "") << visible_lines(slurp(follow_err));
    EXPECT_TRUE(has(line, kBodyJson)) << visible_lines(line);
    auto j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    EXPECT_TRUE(holds_string(j, kBody)) << line;
  }
  kill_and_reap(follower);

  at_b.reset();
  ASSERT_EQ(run(b_, {"endpoint", "stop", "beta"}).code, 0) << said();
  ASSERT_TRUE(eventually([&] { return a_lists_beta_suspended(); }, 60s, 250ms)) << said();
  prints_shown({"rc of beta stopped on B", true, {"rc", at}, {"[no live session for '" + at + "' on " + kLabelShown}});
}

}  // namespace qel::e2e::hostile_labels
