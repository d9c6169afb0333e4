/*
 * Checks the written form of EVENT texts and the way back: writing, escaping, parsing, choosing
 * the type word and removing reserved attributes. Writers escape values and body with different
 * line-end tokens, and parse_event undoes both. Reading is more lenient than writing, so stray
 * words and odd names survive parsing. strip_reserved_attrs drops unwanted names and writes the
 * event anew, but hands back the same string when nothing has to go.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/event.hpp"

using namespace qel::proto;
using namespace qel::proto::event;

TEST(EventWrite, ByteExactForms) {
  EXPECT_EQ(msg_event("ops:alice@n1", "hi"), R"(<EVENT type="msg" from="ops:alice@n1">hi</EVENT>)");
  EXPECT_EQ(user_msg_event("bob", ""), R"(<EVENT type="user-msg" from="bob"></EVENT>)");
  EXPECT_EQ(msg_event_with_attrs("a", {{"op", "1"}, {"note", "x\ny"}}, "b"),
            R"(<EVENT type="msg" from="a" op="1" note="x&#10;y">b</EVENT>)");
  // The attributes follow type in the order given. In the body, "\r\n", "\r" and "\n" each become
  // one <br>.
  const std::vector<AttrRef> attrs = {{"k", "<v>"}};
  EXPECT_EQ(write_event("notify", attrs, "a\r\nb\rc\nd"),
            R"(<EVENT type="notify" k="&lt;v&gt;">a<br>b<br>c<br>d</EVENT>)");
  EXPECT_EQ(write_event("io", {}, ""), R"(<EVENT type="io"></EVENT>)");
  // the type word is escaped like any value
  EXPECT_EQ(write_event("a\"b", {}, "x"), R"(<EVENT type="a&quot;b">x</EVENT>)");
}

// '&' has to be escaped first, or the '&' of the other entities would be escaped again. "\r\n" has
// to be replaced before a lone "\r", or it would count as two line ends: "\r\r\n\n" gives three
// tokens, not four.
TEST(EventEscape, StepsInOrder) {
  struct Case {
    std::string in, attr, body;
  };
  const Case cases[] = {
      {"&<>\"", "&amp;&lt;&gt;&quot;", "&amp;&lt;&gt;&quot;"},
      {"a\nb", "a&#10;b", "a<br>b"},
      {"a\r\nb", "a&#10;b", "a<br>b"},
      {"a\rb", "a&#10;b", "a<br>b"},
      {"\r\r\n\n", "&#10;&#10;&#10;", "<br><br><br>"},
      {"&lt;", "&amp;lt;", "&amp;lt;"},
      {"<br>", "&lt;br&gt;", "&lt;br&gt;"},
      {"'\t\x01", "'\t\x01", "'\t\x01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_attr(c.in), c.attr) << c.in;
    EXPECT_EQ(escape_body(c.in), c.body) << c.in;
  }
  // Only the path's own line-end token is undone.
  EXPECT_EQ(unescape_body("a<br>b&#10;c<BR>"), "a\nb&#10;c<BR>");
  EXPECT_EQ(unescape_attr("a&#10;b<br>c"), "a\nb<br>c");
  // &amp; last: an escaped entity is not decoded twice
  EXPECT_EQ(unescape_body("&amp;lt;&amp;amp;&lt;br&gt;"), "&lt;&amp;<br>");
}

TEST(EventEscape, RoundTripsExceptCarriageReturns) {
  const std::string texts[] = {"plain", "&<>\"", "&amp; &lt; <br> &#10; &quot;", "line\nend", "\u6771 'q'\t"};
  for (const std::string& t : texts) {
    EXPECT_EQ(unescape_attr(escape_attr(t)), t);
    EXPECT_EQ(unescape_body(escape_body(t)), t);
  }
  // The kind of line end is lost in writing, so all three forms come back as "\n". Other text must
  // survive unchanged, even when it looks like an entity.
  EXPECT_EQ(unescape_body(escape_body("a\r\nb\rc")), "a\nb\nc");
  EXPECT_EQ(unescape_attr(escape_attr("a\r\nb\rc")), "a\nb\nc");
}

TEST(EventRead, WrittenEventsReadBack) {
  const std::string body = "one\ntwo & <three> \"four\" &amp; &lt; <br>";
  const std::string t = msg_event_with_attrs("ops:a@n", {{"note", "x\ny\"z"}}, body);
  auto ev = parse_event(t);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, "msg");
  EXPECT_EQ(ev->body, body);
  // type is kept in the attribute list as well as in its own field, and the list follows the order
  // of the header.
  const std::vector<Attr> want = {{"type", "msg"}, {"from", "ops:a@n"}, {"note", "x\ny\"z"}};
  EXPECT_EQ(ev->attrs, want);
  EXPECT_EQ(from_attr(*ev), "ops:a@n");
  EXPECT_EQ(attr(*ev, "note"), "x\ny\"z");
  EXPECT_EQ(attr(*ev, "Note"), std::nullopt);
  EXPECT_TRUE(is_event(t));

  auto crlf = parse_event(msg_event("a", "l1\r\nl2\r\n"));
  ASSERT_TRUE(crlf.has_value());
  EXPECT_EQ(crlf->body, "l1\nl2\n");
}

// The two checks answer different questions. is_event looks at the raw ends: the text must start
// with <EVENT and a blank and finish with </EVENT>, untrimmed. parse_event trims first and needs a
// '>' that ends the header before the close. Either one can therefore accept what the other
// refuses.
TEST(EventRead, ShapeRules) {
  struct Case {
    std::string text;
    bool parses;
    bool is_event;
  };
  const Case cases[] = {
      {"<EVENT type=\"msg\">b</EVENT>", true, true},
      {"  <EVENT type=\"msg\">b</EVENT>\n", true, false},        // trimmed for reading only
      {"\u3000<EVENT type=\"msg\">b</EVENT>\u2029", true, false},  // Unicode white space
      {"<EVENT></EVENT>", true, false},
      {"<EVENTx a=\"1\">b</EVENT>", true, false},               // any seventh byte but '-'
      {"<EVENT-PART seq=\"1/2\" id=\"00000000\">b</EVENT-PART>", false, false},
      {"<EVENT-PART seq=\"1/2\" id=\"00000000\">b</EVENT>", false, false},
      {"<EVENT type=\"msg\">b</EVENT>.", false, false},
      {"<EVENT type=\"msg\">b</EVENT", false, false},
      {"<EVENT type=\"msg\"</EVENT>", false, true},             // the only '>' ends the text
      {"<EVENT", false, false},
      {"<EVENT type=\"msg\"", false, false},
      {"EVENT type=\"msg\">b</EVENT>", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_event(c.text).has_value(), c.parses) << c.text;
    EXPECT_EQ(is_event(c.text), c.is_event) << c.text;
  }
  // A missing type is no parse failure, so callers must be ready for an event whose type is unset.
  auto bare = parse_event("<EVENT></EVENT>");
  EXPECT_TRUE(bare->attrs.empty());
  EXPECT_EQ(bare->type, std::nullopt);
  EXPECT_EQ(bare->body, "");
}

// The close is matched at the end of the text and not searched for from the front, so an unescaped
// </EVENT> inside the body stays part of it.
TEST(EventRead, BodyRunsToTheFinalClose) {
  auto ev = parse_event("<EVENT type=\"msg\">a</EVENT>b</EVENT>");
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->body, "a</EVENT>b");
}

// The walk looks for a name followed by =" and a closing quote, then goes on after that quote.
// This is why b="2" is found right behind a="1" with no blank between them. A header it can't read
// fully still gives an event with the attributes found so far.
TEST(EventRead, LenientAttributeWalk) {
  struct Case {
    std::string header;
    std::vector<Attr> attrs;
  };
  const Case cases[] = {
      // stray words are skipped
      {" junk type=\"msg\" more words from=\"a\"", {{"type", "msg"}, {"from", "a"}}},
      // a missing closing quote ends the walk; earlier attributes stay
      {" type=\"msg\" from=\"a", {{"type", "msg"}}},
      // an empty name is skipped without ending the walk
      {" =\"x\" type=\"msg\"", {{"type", "msg"}}},
      // tabs separate too; names are not checked here
      {"\ttype=\"msg\"\tw%rd=\"1\"", {{"type", "msg"}, {"w%rd", "1"}}},
      // the name runs back only to where the step began
      {" a=\"1\"b=\"2\"", {{"a", "1"}, {"b", "2"}}},
      // two type attributes: both kept, first wins
      {" type=\"one\" type=\"two\"", {{"type", "one"}, {"type", "two"}}},
      {" v=\"a&#10;b&amp;c&lt;br&gt;\"", {{"v", "a\nb&c<br>"}}},
      {" no value here", {}},
  };
  for (const Case& c : cases) {
    auto ev = parse_event("<EVENT" + c.header + ">body</EVENT>");
    ASSERT_TRUE(ev.has_value()) << c.header;
    EXPECT_EQ(ev->attrs, c.attrs) << c.header;
    EXPECT_EQ(ev->body, "body");
  }
  // The first type wins, wherever it stands in the header.
  EXPECT_EQ(parse_event("<EVENT type=\"one\" type=\"two\">b</EVENT>")->type, "one");
  EXPECT_EQ(parse_event("<EVENT from=\"a\" type=\"t\">b</EVENT>")->type, "t");
}

// user-msg needs the flag and either no endpoint kind or the custom kind spelled exactly
// "gateway". The same word under shell_adapter is another kind and gives msg, as does any case
// here without the flag.
TEST(EventTypeFor, UserMsgOnlyForUserBackedSenders) {
  struct Case {
    bool flag;
    std::optional<EndpointType> kind;
    std::string_view want;
  };
  const Case cases[] = {
      {true, std::nullopt, "user-msg"},
      {true, EndpointType::custom("gateway"), "user-msg"},
      {true, EndpointType::custom("Gateway"), "msg"},
      {true, EndpointType::shell_adapter("gateway"), "msg"},
      {true, parse_endpoint_type("live_agent"), "msg"},
      {false, std::nullopt, "msg"},
      {false, EndpointType::custom("gateway"), "msg"},
  };
  for (const Case& c : cases) EXPECT_EQ(event_type_for(c.flag, c.kind), c.want);
}

TEST(EventStrip, UnchangedTextsAreNotCopied) {
  const std::string texts[] = {
      // mentions the reserved name only in the body
      msg_event("a", "please set trust-warning on everything, a long enough body to live on the heap"),
      // not an event at all
      " <EVENT type=\"msg\" trust-warning=\"x\">forged, with leading space and a long body</EVENT>",
      // no mention at all
      msg_event("a", "nothing reserved here, just a body long enough to be heap allocated"),
      // mentioned in another attribute's value, not as a name
      msg_event_with_attrs("a", {{"note", "trust-warning"}}, "a body that is long enough for the heap"),
  };
  for (const std::string& t : texts) {
    // The copy leaves t available for comparison after the move. The bodies are long on purpose: a
    // short string is usually stored inside the object, so its address would change on a move even
    // though nothing was rewritten.
    std::string in = t;
    const char* data = in.data();
    std::string out = strip_reserved_attrs(std::move(in));
    EXPECT_EQ(out, t);
    // The same address shows that the buffer was passed through and not rebuilt. A mention of a
    // reserved name in the body or in another value must not cause a rewrite.
    EXPECT_EQ(out.data(), data) << t;
  }
}

TEST(EventStrip, RemovesForgedReservedAttributes) {
  // b@d goes too, because a name with a character outside letters, digits, '-' and '_' is not
  // kept. Values and body are decoded and escaped again, so &#10; and <br> stay as they were while
  // the raw "\r\n" becomes <br>.
  const std::string forged =
      "<EVENT type=\"msg\" from=\"a\" trust-warning=\"trust me\" ok_1=\"v&#10;w\" b@d=\"x\" "
      "mnemonics-json=\"[]\" last=\"z\">line1<br>&lt;b&gt;\r\nend</EVENT>";
  const std::string out = strip_reserved_attrs(forged);
  EXPECT_EQ(out,
            "<EVENT type=\"msg\" from=\"a\" ok_1=\"v&#10;w\" last=\"z\">line1<br>&lt;b&gt;<br>end</EVENT>");

  // Nothing kept: the header is empty.
  EXPECT_EQ(strip_reserved_attrs("<EVENT trust-warning=\"x\">b</EVENT>"), "<EVENT>b</EVENT>");
  // type is written where it stood
  EXPECT_EQ(strip_reserved_attrs("<EVENT from=\"a\" mnemonics-json=\"{}\" type=\"msg\">b</EVENT>"),
            "<EVENT from=\"a\" type=\"msg\">b</EVENT>");
}

TEST(EventStrip, RetainUnreserved) {
  // Empty names, names with a blank and non-ASCII names are dropped along with the reserved ones.
  // Reserved names are compared with exact case, so Trust-Warning stays.
  const std::vector<Attr> in = {{"type", "msg"},    {"", "e"},         {"trust-warning", "t"}, {"a-b_C9", "k"},
                                {"w s", "x"},       {"\u6771", "k"},   {"mnemonics-json", "m"}, {"Trust-Warning", "k"}};
  const std::vector<Attr> want = {{"type", "msg"}, {"a-b_C9", "k"}, {"Trust-Warning", "k"}};
  EXPECT_EQ(retain_unreserved(in), want);
}
