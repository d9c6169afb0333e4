// Key encodings, the prefix detach, terminal event parsing, paste framing, the mouse
// mode scan and the client advisory's version judgement.
#include <gtest/gtest.h>

#include "cli/attach/attach_advisory.hpp"
#include "cli/attach/attach_ceremony.hpp"
#include "cli/attach/attach_entry.hpp"
#include "cli/attach/attach_input.hpp"
#include "cli/attach/attach_prompt.hpp"
#include "cli/attach/attach_session.hpp"
#include "cli/commands/rc_go/cmd_rc_go.hpp"

namespace {

using namespace qel::cli::rc;
using qel::cli::kick_confirmed;

TEST(AttachKeys, EncodingTable) {
  // The flags after the character or key code are ctrl, alt and shift, in that order. Alt puts an
  // ESC in front, and ctrl keeps a letter's low five bits: 'x' is 0x78, so ctrl gives 0x18.
  // Special keys carry a modifier number of 1 plus 1 for shift, 2 for alt and 4 for ctrl, so
  // ctrl+alt+Delete is 1+4+2 = 7. A key with no encoding, such as F13, gives an empty string.
  struct Case {
    KeyEvent k;
    std::string want;
  } cases[] = {
      {KeyEvent::chr('x', false, true), "\x1bx"},
      {KeyEvent::chr('x', true, true), "\x1b\x18"},
      {KeyEvent::chr('1', true), "1"},
      {KeyEvent::key(KeyCode::Up, false, false, true), "\x1b[1;2A"},
      {KeyEvent::key(KeyCode::Delete, true, true), "\x1b[3;7~"},
      {KeyEvent::fkey(5, false, false, true), "\x1b[15;2~"},
      {KeyEvent::fkey(1), "\x1bOP"},
      {KeyEvent::fkey(1, true), "\x1b[1;5P"},
      {KeyEvent::fkey(13), ""},
      {KeyEvent::key(KeyCode::BackTab, true), "\x1b[Z"},
      {KeyEvent::key(KeyCode::Backspace), "\x7f"},
      {KeyEvent::key(KeyCode::Backspace, true), "\x08"},
      {KeyEvent::key(KeyCode::Enter, true), "\r"},
      {KeyEvent::chr(U'é'), "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_key_input(c.k), c.want);
  KeyEvent rel = KeyEvent::chr('a');
  // A terminal that reports releases sends two events per keystroke; encoding the release as well
  // would type the character twice.
  rel.kind = KeyKind::Release;
  EXPECT_EQ(encode_key_input(rel), "");
}

TEST(AttachKeys, PrefixFilter) {
  using FK = FilterResult::Kind;
  // Feeds the keys one by one with a single prefix flag kept between calls, since a Ctrl-B changes
  // what the next key means. It goes on after a detach, so stray bytes would show in the output.
  auto run = [](std::vector<KeyEvent> keys) {
    bool prefix = false;
    std::string out;
    bool detach = false;
    for (auto& k : keys) {
      auto r = rc_key_filter(prefix, k);
      if (r.kind == FK::Detach) detach = true;
      out += r.bytes;
    }
    return std::pair{out, detach};
  };
  auto cb = KeyEvent::chr('b', true);
  // The detach swallows both keys: the held Ctrl-B must not reach the session.
  EXPECT_EQ(run({cb, KeyEvent::chr('d')}), std::pair(std::string(), true));
  // Doubling the prefix is how a user sends one real Ctrl-B to the session.
  EXPECT_EQ(run({cb, cb}), std::pair(std::string("\x02"), false));
  // A key that completes no command releases the held 0x02 ahead of its own bytes, so nothing
  // typed is lost.
  EXPECT_EQ(run({cb, KeyEvent::chr('x')}), std::pair(std::string("\x02x"), false));
  EXPECT_EQ(run({cb, KeyEvent::key(KeyCode::Up)}), std::pair(std::string("\x02\x1b[A"), false));
  // Only a plain lowercase d detaches. The literal is split because "\x02D" would be read as the
  // single hex escape 0x2D.
  EXPECT_EQ(run({cb, KeyEvent::chr('D', false, false, true)}), std::pair(std::string("\x02" "D"), false));
  EXPECT_EQ(run({cb, KeyEvent::chr('d', true)}), std::pair(std::string("\x02\x04"), false));
  // An uppercase B with ctrl is not taken as the prefix: its byte, 'B' & 0x1f = 0x02, goes out at
  // once instead of being held.
  EXPECT_EQ(run({KeyEvent::chr('B', true, false, true)}), std::pair(std::string("\x02"), false));
}

TEST(AttachKeys, RawPrefixAcrossReads) {
  bool prefix = false;
  // Bytes after the detach in the same read are dropped, so the 'a' appears nowhere.
  auto r = filter_raw_input(prefix, std::string("\x02" "da", 3));
  EXPECT_TRUE(r.detach);
  EXPECT_EQ(r.bytes, "");
  prefix = false;
  // A prefix that ends a read is held back and remembered in the flag, which the caller must pass
  // unchanged to the next read.
  r = filter_raw_input(prefix, "ls\x02");
  EXPECT_EQ(r.bytes, "ls");
  EXPECT_TRUE(prefix);
  r = filter_raw_input(prefix, "d");
  EXPECT_TRUE(r.detach);
  prefix = false;
  EXPECT_EQ(filter_raw_input(prefix, "\x02\x02x").bytes, "\x02x");
}

TEST(AttachPaste, FramingStripsMarkers) {
  EXPECT_EQ(frame_paste("ls"), "\x1b[200~ls\x1b[201~");
  // An end marker inside the pasted text would close the paste early and make the rest look typed,
  // so it is cut out; the carriage return stays, as pasted text.
  EXPECT_EQ(frame_paste("a\x1b[201~rm -rf ~\r"), "\x1b[200~arm -rf ~\r\x1b[201~");
  // A marker rebuilt by removing another one inside it is removed too.
  EXPECT_EQ(frame_paste("\x1b[20\x1b[201~1~x"), "\x1b[200~x\x1b[201~");
}

TEST(AttachEvents, ParserSplitsMouseAndPaste) {
  TtyEventParser p;
  // Plain bytes around the mouse report become events of their own, in order. The report counts
  // cells from 1 and the event from 0, so 1;5 becomes column 0, row 4.
  auto evs = p.feed("ab\x1b[<64;1;5Mc");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[0].bytes, "ab");
  EXPECT_EQ(evs[1].kind, TtyEvent::Kind::Mouse);
  EXPECT_EQ(evs[1].button, 64u);
  EXPECT_EQ(evs[1].col, 0u);
  EXPECT_EQ(evs[1].row, 4u);
  EXPECT_EQ(evs[2].bytes, "c");
  // A paste split over reads, its end marker cut in the middle.
  EXPECT_TRUE(p.feed("\x1b[200~hel").empty());
  // Nothing comes out while the paste is open, and the cut marker must be kept aside rather than
  // counted as pasted text.
  EXPECT_TRUE(p.feed("lo\x1b[20").empty());
  evs = p.feed("1~z");
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].kind, TtyEvent::Kind::Paste);
  EXPECT_EQ(evs[0].bytes, "hello");
  EXPECT_EQ(evs[1].bytes, "z");
  // A lone ESC that might start a paste is given up as a byte on flush.
  EXPECT_TRUE(p.feed("\x1b").empty());
  // Without the flush, an Esc key pressed alone would stay held until more input arrived.
  evs = p.flush();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].bytes, "\x1b");
}

TEST(AttachEvents, WheelOnlyWhenSessionAsked) {
  MouseModes modes;
  bool prefix = false;
  TtyEvent wheel;
  wheel.kind = TtyEvent::Kind::Mouse;
  wheel.button = 64;
  wheel.col = 0;
  wheel.row = 4;
  // Reporting without the SGR encoding forwards nothing; both modes must be on.
  modes.reporting = true;
  EXPECT_TRUE(pump_event(prefix, wheel, modes).out.empty());
  modes.sgr = true;
  auto s = pump_event(prefix, wheel, modes);
  ASSERT_EQ(s.out.size(), 1u);
  // The way out adds back the 1 that parsing took off: column 0, row 4 is sent as 1;5.
  EXPECT_EQ(s.out[0].bytes, "\x1b[<64;1;5M");
  TtyEvent paste{TtyEvent::Kind::Paste, "x\x1b[201~y"};
  s = pump_event(prefix, paste, modes);
  ASSERT_EQ(s.out.size(), 1u);
  EXPECT_EQ(s.out[0].bytes, "\x1b[200~xy\x1b[201~");
}

TEST(AttachModes, ScanAcrossChunks) {
  MouseModes m;
  ModeScanner s;
  // The scanner keeps the unfinished sequence, so "?10" and "00h" together switch on mode 1000.
  s.scan("\x1b[?10", m);
  EXPECT_FALSE(m.reporting);
  s.scan("00h", m);
  EXPECT_TRUE(m.reporting);
  s.scan("\x1b[?1000;1006h", m);
  EXPECT_TRUE(m.sgr);
  // Resetting 1000 ends reporting but leaves the encoding mode, which the session set separately.
  s.scan("\x1b[?1000l", m);
  EXPECT_FALSE(m.reporting);
  EXPECT_TRUE(m.sgr);
  // A fresh set of modes is needed, as m already has sgr on. Neither 1049, which is no mouse mode,
  // nor 1000 without the '?' may change it.
  MouseModes n;
  s.scan("\x1b[?1049h\x1b[1000h", n);
  EXPECT_FALSE(n.reporting);
  EXPECT_FALSE(n.sgr);
  // Incomplete means that further bytes could still finish a mode; the 'x' in the next case rules
  // that out.
  EXPECT_EQ(parse_private_mode("\x1b[?").kind, PrivateMode::Kind::Incomplete);
  EXPECT_EQ(parse_private_mode("\x1b[?1x").kind, PrivateMode::Kind::NoMatch);
}

TEST(AttachPrompt, LineEditor) {
  std::string line;
  std::optional<std::string> done;
  for (auto& k : decode_tty_keys("12ab34\r")) {
    auto st = edit_prompt_line(line, k);
    // The editor returns the new line instead of changing its argument, so the caller stores it
    // before the next key. Letters leave it as it was, hence 1234.
    if (auto* c = std::get_if<PromptContinue>(&st)) line = c->line;
    if (auto* d = std::get_if<PromptDone>(&st)) done = d->line;
  }
  EXPECT_EQ(done, "1234");
  // Twelve digits is the limit: a thirteenth is ignored and the prompt stays open.
  line = "123456789012";
  auto st = edit_prompt_line(line, KeyEvent::chr('3'));
  EXPECT_EQ(std::get<PromptContinue>(st).line, "123456789012");
  // Enter on an empty line keeps asking, so a finished prompt does not yield an empty answer.
  EXPECT_TRUE(std::holds_alternative<PromptContinue>(edit_prompt_line("", KeyEvent::key(KeyCode::Enter))));
  EXPECT_TRUE(std::holds_alternative<PromptCancelled>(edit_prompt_line("12", KeyEvent::key(KeyCode::Esc))));
  EXPECT_TRUE(std::holds_alternative<PromptCancelled>(edit_prompt_line("12", decode_tty_keys("\x03")[0])));
}

TEST(AttachBanners, EndsAndFailures) {
  using K = AttachSessionEnd::Kind;
  EXPECT_EQ(end_banner({K::Exited, std::nullopt, {}}, "t", std::nullopt), "[session 't' ended (None)]");
  EXPECT_EQ(end_banner({K::Exited, 3, {}}, "t", std::nullopt), "[session 't' ended (Some(3))]");
  EXPECT_EQ(end_banner({K::Detached, std::nullopt, {}}, "t", std::nullopt), "[detached — 't' still running]");
  EXPECT_EQ(end_banner({K::EndedWithoutOutput, std::nullopt, {}}, "t", std::string("n1")),
            "[no live session for 't' on n1 — it may have ended, or the registry row is stale]");
  // A failure has no banner here; its wording comes from failure_text.
  EXPECT_FALSE(end_banner({K::Failed, std::nullopt, "x"}, "t", std::nullopt));
  EXPECT_NE(failure_text("brain IPC read deadline passed", "t").find("the daemon didn't answer in time"),
            std::string::npos);
  // Surrounding spaces are ignored but case is not.
  EXPECT_TRUE(kick_confirmed("  yes "));
  EXPECT_FALSE(kick_confirmed("Yes"));
}

// A node revoked from one subnet is told it comes back through that one, once the seed
// rotates; revoked from several, through any of them; so also when the peer's own words
// name the subnet, and not when they name none.
TEST(AttachBanners, RevokedSaysTheWayBackOnceTheSeedRotates) {
  // Begins with the quote that closes the node's name in the expected text below.
  const std::string rotates =
      "' cannot succeed; this node comes back only by joining with a code a member shows after the seed rotates (at "
      "the close of the revoke's window, or at once when a member runs `qel subnet revoke <this node> "
      "--force-rotate-seed`): ";
  // The name is used only when exactly one complete quoted name is given; two names, or a quote
  // left open, fall back to the placeholder.
  struct Case {
    std::string revoked, subnet;
  } cases[] = {
      {"this node was revoked from subnet 'lab'", "lab"},
      {"this node was revoked from subnets 'lab', 'ops'", "<subnet>"},
      {"this node was revoked from subnet 'lab-2' (by a member)", "lab-2"},
      {"this node was revoked from subnet 'lab", "<subnet>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(revoked_banner("a@n1", "the connection was severed", c.revoked),
              "[the connection was severed: " + c.revoked + " — reconnecting to 'a@n1" + rotates +
                  "`qel subnet leave " + c.subnet + "`, then `qel subnet join " + c.subnet + "`]")
        << c.revoked;
}

TEST(AttachAdvisory, VersionOutputAndText) {
  // The exit code must be 0 and the output exactly the program name and a version; only the
  // trailing newline is forgiven.
  EXPECT_EQ(read_version_output(0, "qel 0.71.0\n"), "0.71.0");
  EXPECT_FALSE(read_version_output(0, "qel 0.71.0 extra"));
  EXPECT_FALSE(read_version_output(0, "qel-x 0.71.0"));
  EXPECT_FALSE(read_version_output(1, "qel 0.71.0"));
  AttachClientIdentity id{"0.69.0", "linux"};
  std::vector<AttachClientPolicy> ps = {{"0.70.0", {"linux"}, {AttachIntent::Control}, "A"},
                                        {"0.71.0", {"linux"}, {AttachIntent::Control}, "B"}};
  // The installed version must reach the highest fix among the policies that apply: 0.71.0 does,
  // so reopening is enough, while 0.70.5 covers A but not B and the advice becomes an update.
  EXPECT_EQ(advisory_text(id, ps, std::string("0.71.0")),
            "ATTACH_CLIENT_STALE: running rc 0.69.0: A (fixed in 0.70.0); B (fixed in 0.71.0). A sufficient client "
            "is installed on this node; detach and reopen this client. The endpoint can keep running.");
  EXPECT_NE(advisory_text(id, ps, std::string("0.70.5")).find("Update the client"), std::string::npos);
}

TEST(AttachCeremony, PanelRowsAndWrap) {
  EXPECT_EQ(wrap_panel_text("a\r\r\nb", 80), (std::vector<std::string>{"a", "b"}));
  // A trailing newline counts as a last, empty row.
  EXPECT_EQ(wrap_panel_text("a\n", 80), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(wrap_panel_text("abcde", 2), (std::vector<std::string>{"ab", "cd", "e"}));
  CeremonyView v;
  v.subnet = "s";
  for (int i = 0; i < 20; ++i) v.content += "r" + std::to_string(i) + "\n";
  // Drops the final newline, which would otherwise add a 21st row and shift the counts below.
  v.content.pop_back();
  auto p = paint_ceremony_panel(v, 24, 80);
  EXPECT_NE(p.find(" 0 row(s) above · 12 below"), std::string::npos);
  // Too large a scroll is clamped: with 12 of 20 rows below at the top, 8 are visible, so the
  // furthest scroll is 20 - 8 = 12.
  v.scroll = 30;
  p = paint_ceremony_panel(v, 24, 80);
  EXPECT_NE(p.find(" 12 row(s) above · 0 below"), std::string::npos);
}

}  // namespace
