// Text another node sends is shown, never obeyed: B's machine label carries a bidi
// override and a title-setting escape, and what B's endpoint says of itself (its
// description) and a notification B issues carry a title escape and a screen clear. A,
// across a link between two network namespaces, prints each of them in every listing,
// status and detail view, and in their --json documents, without one raw control
// character (but the tab and the line feeds qel writes itself), C1 control, ESC or bidi
// control: the text view shows each in its visible form, the JSON document as JSON
// escapes that read back to the very text B sent.
//
// Makes the namespaces with ip(8) and removes them at the end; skipped without the
// rights to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "e2e/mesh/linked_namespaces.hpp"
#include "e2e/mesh/two_machines.hpp"
#include "platform/utf8.hpp"

// A namespace of its own: the tests are built in unity chunks with other files.
namespace qel::e2e::hostile_labels {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// U+202E (right-to-left override) and U+202C around an X, then an OSC that sets the
// window title, ended by BEL.
const std::string kLabel = "nodeb\u202eX\u202c\x1b]0;PWN\az";
const std::string kLabelShown = "nodeb\\u{202e}X\\u{202c}\\u{1b}]0;PWN\\u{7}z";
const std::string kLabelJson = "nodeb\\u202eX\\u202c\\u001b]0;PWN\\u0007z";
// What a session's agent may write as its description: a title escape and a screen clear.
const std::string kDescription = "dsc\x1b]0;PWNDESC\a \x1b[2Jz";
const std::string kDescriptionShown = "dsc\\u{1b}]0;PWNDESC\\u{7} \\u{1b}[2Jz";
const std::string kDescriptionJson = "dsc\\u001b]0;PWNDESC\\u0007 \\u001b[2Jz";
// A notification's body: a C1 CSI (U+009B) that clears the screen, and an isolate.
const std::string kNotice = "notice\u009b2J\u2066here\u2069";
const std::string kNoticeShown = "notice\\u{9b}2J\\u{2066}here\\u{2069}";
const std::string kNoticeJson = "notice\\u009b2J\\u2066here\\u2069";

// The first character a terminal would obey rather than show, as "U+XXXX at N"; empty
// when there is none. Tab and line feed pass: qel writes them itself.
std::string first_obeyed(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = platform::utf8::decode_utf8(text, i);
    const char32_t ch = c.ch;
    const bool obeyed = (ch < 0x20 && ch != U'\t' && ch != U'\n') || (ch >= 0x7f && ch <= 0x9f) ||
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

class HostileLabelsNetns : public TwoMachines {
 protected:
  void SetUp() override {
    TwoMachines::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (auto why = ns_.make(2); !why.empty()) GTEST_SKIP() << "no network namespaces here (" << why << ")";
    a_.netns = ns_.a;
    b_.netns = ns_.b;
    a_.lan_discovery = b_.lan_discovery = true;
    b_.label = kLabel;
    // A runtime directory per machine; this process still reaches each broker, through
    // a link to its socket from its own runtime directory.
    fs::create_directories(run_ / "qel-core");
    ::chmod((run_ / "qel-core").c_str(), 0700);
    for (auto* n : {&a_, &b_}) {
      n->run = dir_.path() / ("run-" + n->name);
      fs::create_directories(n->run / "qel-core");
      ::chmod(n->run.c_str(), 0700);
      ::chmod((n->run / "qel-core").c_str(), 0700);
      fs::create_symlink(n->run / "qel-core" / n->broker_name(), run_ / "qel-core" / n->broker_name());
    }
  }
  void TearDown() override {
    TwoMachines::TearDown();
    ns_.remove();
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

  LinkedNamespaces ns_;
};

// One command on one machine, and the forms of the hostile texts its output must show.
struct Printing {
  const char* what;
  bool on_a;  // else on B
  std::vector<std::string> args;
  std::vector<std::string> shown;  // each must appear in the output as it is
  bool json = false;               // the output is a JSON document holding `raw` as values
  std::vector<std::string> raw = {};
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = run(c.on_a ? a_ : b_, c.args);
    EXPECT_EQ(r.code, 0) << said();
    EXPECT_EQ(first_obeyed(r.out), "") << r.out;
    EXPECT_EQ(first_obeyed(r.err), "") << r.err;
    for (const auto& s : c.shown) EXPECT_TRUE(has(r.out, s)) << "no " << s << " in\n" << r.out;
    if (!c.json) continue;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    for (const auto& text : c.raw) EXPECT_TRUE(holds_string(j, text)) << r.out;
  }
}

}  // namespace qel::e2e::hostile_labels
