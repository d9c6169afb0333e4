/*
 * Checks how an EVENT text over a byte limit is cut into numbered EVENT-PART texts, and when it
 * must come back whole instead. The tests build a text, usually with the event writers, and pass
 * it to chunk::split_event with a limit and mostly a fixed time. They then read the parts back
 * with read_part and compare the joined pieces with the escaped body. Attributes travel in the
 * first part, while later parts carry just the counter and the shared id. Pieces hold escaped
 * text, so unescaping has to wait until they are joined.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "proto/chunk.hpp"
#include "proto/event.hpp"
#include "proto/text.hpp"

using namespace qel::proto;
using std::chrono::system_clock;

namespace {

// One part taken to pieces: k and n are the two numbers of seq="k/n", counted from 1, and piece is
// still escaped.
struct Part {
  std::size_t k = 0, n = 0;
  std::string id;
  std::string attrs;  // empty when the part carries none
  std::string piece;
};

// Reads one part back by its fixed layout; fails the test on any deviation.
Part read_part(const std::string& p) {
  // The checks below are EXPECT and not ASSERT because gtest's ASSERT macros return without a
  // value, which a function returning Part can't do. Reading therefore goes on after a failed
  // check, and std::stoul throws if no number is there.
  Part out;
  const std::string head = "<EVENT-PART seq=\"";
  EXPECT_TRUE(p.starts_with(head)) << p;
  EXPECT_TRUE(p.ends_with("</EVENT-PART>")) << p;
  std::size_t i = head.size();
  const std::size_t slash = p.find('/', i);
  out.k = std::stoul(p.substr(i, slash - i));
  const std::size_t q = p.find('"', slash);
  out.n = std::stoul(p.substr(slash + 1, q - slash - 1));
  // q is the quote that closes seq. The six bytes from there are the quote, a blank and id=", the
  // eight id digits start at q + 6, and their closing quote is at q + 14.
  EXPECT_EQ(p.substr(q, 6), "\" id=\"");
  out.id = p.substr(q + 6, 8);
  EXPECT_EQ(p[q + 14], '"');
  std::size_t j = q + 15;
  // Attribute values write '>' as &gt;, so the first raw '>' ends the header. A later one can
  // belong to a <br> in the piece.
  const std::size_t gt = p.find('>', j);
  // The blank after the id is present only when attributes follow. It is left out of attrs, so the
  // text can be compared directly with what the writer produced.
  if (p[j] == ' ') out.attrs = p.substr(j + 1, gt - j - 1);
  else EXPECT_EQ(gt, j) << p;
  out.piece = p.substr(gt + 1, p.size() - (gt + 1) - std::string("</EVENT-PART>").size());
  return out;
}

std::vector<Part> read_parts(const std::vector<std::string>& ps) {
  std::vector<Part> out;
  for (const auto& p : ps) out.push_back(read_part(p));
  return out;
}

// The escaped body of an EVENT text: between the first '>' and the final close.
std::string escaped_body(const std::string& ev) {
  // The 8 below is the length of </EVENT>. The result stays escaped because split_event cuts the
  // escaped text, not the message behind it.
  const std::size_t gt = ev.find('>');
  return ev.substr(gt + 1, ev.size() - gt - 1 - 8);
}

std::string join(const std::vector<Part>& ps) {
  std::string s;
  for (const auto& p : ps) s += p.piece;
  return s;
}

// A fixed time makes the ids predictable: part_id turns this one into 8e61feb9, the id that the
// exact comparisons below expect. The cast is needed because nanoseconds don't convert implicitly
// to a coarser clock tick.
const system_clock::time_point kAt = system_clock::time_point(std::chrono::seconds(1700000000)) +
                                     std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(123456789));

}  // namespace

TEST(PartId, LowBitsOfNanosecondsTimesGoldenRatio) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(chunk::part_id(epoch), "00000000");
  // A time before the epoch gives the same id as the epoch itself, not a wrapped negative count.
  EXPECT_EQ(chunk::part_id(epoch - seconds(5)), "00000000");
  // A count of 1 shows the low 32 bits of the multiplier itself. This value relies on a clock that
  // ticks in nanoseconds, since a coarser tick would truncate the duration to zero.
  EXPECT_EQ(chunk::part_id(epoch + duration_cast<system_clock::duration>(nanoseconds(1))), "7f4a7c15");
  EXPECT_EQ(chunk::part_id(epoch + seconds(1)), "418a9200");
  EXPECT_EQ(chunk::part_id(kAt), "8e61feb9");
  // only the low 32 bits of the seconds take part
  EXPECT_EQ(chunk::part_id(epoch + seconds((1ll << 32) + 5) + duration_cast<system_clock::duration>(nanoseconds(7))),
            "c2be3e93");
  // The value of a live id can't be known, so just its form is checked: eight lower-case hex
  // digits, leading zeros included.
  const std::string live = chunk::part_id(system_clock::now());
  EXPECT_EQ(live.size(), 8u);
  EXPECT_EQ(live.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SplitEvent, FitsOrNotAnEventComesBackAlone) {
  const std::string fits = event::msg_event("a", std::string(365, 'x'));
  ASSERT_EQ(fits.size(), 400u);
  const std::string big(500, 'x');
  // Apart from the first, these texts are all longer than 500 bytes, so it is their shape and not
  // their length that keeps them whole. Parts are among them: a part must not be cut into parts
  // again.
  const std::string cases[] = {
      fits,
      big,                                                      // no '<'
      "<" + big,                                                // no '>'
      "<MSG type=\"msg\">" + big + "</MSG>",                   // another tag
      "<EVENT type=\"msg\">" + big + "</EVENT>.",              // not ending in the close
      "<EVENT type=\"msg\">" + big,                            // no close
      "<EVENT-PART seq=\"1/2\" id=\"00000000\">" + big + "</EVENT-PART>",
      "<EVENT-PART seq=\"1/2\" id=\"00000000\">" + big + "</EVENT>",
      "<EVENT\ttype=\"msg\">" + big + "</EVENT>",              // the tag runs to the first space
      "<EVENT type=\"msg\"</EVENT>" + big,
  };
  for (const std::string& t : cases) {
    const auto out = chunk::split_event(t, chunk::live_link_limit, kAt);
    ASSERT_EQ(out.size(), 1u) << t;
    EXPECT_EQ(out[0], t);
  }
}

// The limit is inclusive: 400 bytes came back whole above, and 401 are cut here. The second piece
// holds the remaining 366 - 325 = 41 bytes.
TEST(SplitEvent, OneByteOverIsCutInTwo) {
  const std::string ev = event::msg_event("a", std::string(366, 'x'));
  ASSERT_EQ(ev.size(), 401u);
  const auto out = chunk::split_event(ev, 400, kAt);
  ASSERT_EQ(out.size(), 2u);
  // first budget: 400 - 56 - len(type="msg" from="a") = 325
  EXPECT_EQ(out[0], "<EVENT-PART seq=\"1/2\" id=\"8e61feb9\" type=\"msg\" from=\"a\">" + std::string(325, 'x') +
                        "</EVENT-PART>");
  EXPECT_EQ(out[1], "<EVENT-PART seq=\"2/2\" id=\"8e61feb9\">" + std::string(41, 'x') + "</EVENT-PART>");
}

TEST(SplitEvent, LongTextPartsStayWithinTheLimit) {
  std::string body;
  // The line ends, '&', '<', '>' and quotes all grow when escaped, so many cuts fall near or
  // inside an entity.
  for (int i = 0; body.size() < 40000; ++i) body += "line " + std::to_string(i) + " & <tag> \"q\"\n";
  const std::string ev = event::msg_event_with_attrs("ops:alice@node1", {{"op", "42"}}, body);
  const auto out = chunk::split_event(ev, 400, kAt);
  const auto parts = read_parts(out);
  ASSERT_GT(parts.size(), 100u);
  // This text is 41 bytes long, so the first piece may hold at most 344 - 41 = 303 bytes.
  const std::string attrs = "type=\"msg\" from=\"ops:alice@node1\" op=\"42\"";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    EXPECT_LE(out[k].size(), 400u) << k;
    EXPECT_EQ(parts[k].k, k + 1);
    EXPECT_EQ(parts[k].n, parts.size());
    EXPECT_EQ(parts[k].id, "8e61feb9");
    EXPECT_FALSE(parts[k].piece.empty());
    if (k == 0) {
      EXPECT_EQ(parts[k].attrs, attrs);
      EXPECT_LE(parts[k].piece.size(), 344 - attrs.size());
    } else {
      EXPECT_EQ(parts[k].attrs, "");
      // A part's fixed text takes 46 bytes, and 400 - 46 - 345 leaves nine for the counter, enough
      // for 9999/9999. The first part gives up one more byte for the blank before its attributes,
      // hence 344 there.
      EXPECT_LE(parts[k].piece.size(), 345u);
    }
  }
  EXPECT_EQ(join(parts), escaped_body(ev));
  // The joined pieces, wrapped again, read back as the original message.
  auto ev2 = event::parse_event("<EVENT " + parts[0].attrs + ">" + join(parts) + "</EVENT>");
  ASSERT_TRUE(ev2.has_value());
  EXPECT_EQ(ev2->body, body);
}

TEST(SplitEvent, BudgetThresholds) {
  // limit 400: an attribute text of 312 bytes leaves a first budget of exactly 32
  const auto with_attr_len = [](std::size_t n) {
    // type="msg" from="<v>" is 18 bytes plus the value
    return event::msg_event(std::string(n - 18, 'f'), std::string(600, 'x'));
  };
  EXPECT_GT(chunk::split_event(with_attr_len(312), 400, kAt).size(), 1u);
  const auto first = read_part(chunk::split_event(with_attr_len(312), 400, kAt)[0]);
  EXPECT_EQ(first.piece.size(), 32u);
  // One more attribute byte leaves a first budget of 400 - 56 - 313 = 31. Below 32 the text is
  // returned whole, even though it is over the limit.
  EXPECT_EQ(chunk::split_event(with_attr_len(313), 400, kAt).size(), 1u);

  // no attributes: 88 is the smallest limit that cuts
  const std::string bare = "<EVENT>" + std::string(300, 'x') + "</EVENT>";
  // The text is 315 bytes, far over either limit. What decides is the first budget: 87 - 56 = 31
  // is too small and 88 - 56 = 32 is enough. The byte for the blank is set aside even without
  // attributes, so the second piece gets 33.
  EXPECT_EQ(chunk::split_event(bare, 87, kAt).size(), 1u);
  const auto out = chunk::split_event(bare, 88, kAt);
  ASSERT_GT(out.size(), 1u);
  const auto parts = read_parts(out);
  EXPECT_EQ(out[0], "<EVENT-PART seq=\"1/" + std::to_string(parts.size()) + "\" id=\"8e61feb9\">" +
                        std::string(32, 'x') + "</EVENT-PART>");
  EXPECT_EQ(parts[1].piece.size(), 33u);
  EXPECT_EQ(join(parts), std::string(300, 'x'));
}

TEST(SplitEvent, CutsOnlyBetweenCharacters) {
  std::string body;
  for (int i = 0; i < 400; ++i) body += "\u6771";  // 3 bytes each
  const std::string ev = event::msg_event("a", body);
  const auto parts = read_parts(chunk::split_event(ev, 400, kAt));
  ASSERT_GT(parts.size(), 3u);
  for (const auto& p : parts) {
    EXPECT_TRUE(text::is_valid_utf8(p.piece));
    // A piece could be valid UTF-8 and still have lost bytes, so whole three-byte characters are
    // checked as well. 345 is 115 characters exactly, which is why later pieces lose nothing to
    // rounding.
    EXPECT_EQ(p.piece.size() % 3, 0u);
  }
  EXPECT_EQ(parts[0].piece.size(), 324u);  // 326 rounded down to whole characters
  EXPECT_EQ(parts[1].piece.size(), 345u);
  EXPECT_EQ(join(parts), body);
}

TEST(SplitEvent, EntitiesMayBeSplitAndJoinBack) {
  // limit 100, no attributes: first budget 44, later 45
  const std::string raw = std::string(42, 'x') + "&" + std::string(41, 'y') + "\n" + std::string(30, 'z');
  const std::string ev = event::write_event("msg", {}, raw);
  // the writer always puts type first; rebuild without attributes to fix the budget
  const std::string bare = "<EVENT>" + escaped_body(ev) + "</EVENT>";
  // The escaped body is 42 + 5 + 41 + 4 + 30 = 122 bytes. The first 44 end inside &amp;, and the
  // next 45 are "mp;", 41 times y and the '<' of <br>. Unescaping each piece alone would miss both
  // tokens.
  const auto parts = read_parts(chunk::split_event(bare, 100, kAt));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].piece, std::string(42, 'x') + "&a");
  EXPECT_TRUE(parts[1].piece.starts_with("mp;"));
  EXPECT_TRUE(parts[1].piece.ends_with("y<")) << parts[1].piece;
  EXPECT_TRUE(parts[2].piece.starts_with("br>"));
  EXPECT_EQ(event::unescape_body(join(parts)), raw);
}

// With no body there is nothing to put in a part, so the 526-byte text must come back unchanged
// and not as an empty list.
TEST(SplitEvent, BodilessEventIsNotLost) {
  // A header padded with blanks makes the text long while its attribute text stays short.
  const std::string t = "<EVENT type=\"msg\"" + std::string(500, ' ') + "></EVENT>";
  const auto out = chunk::split_event(t, 400, kAt);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], t);
}

// A run of continuation bytes has no character start to step back to. A cut that insisted on one
// would take nothing and make no progress, so the bytes must still be handed out, in order and
// complete.
TEST(SplitEvent, FaultyBytesNeverStall) {
  const std::string body = "ab" + std::string(500, '\x80');
  const std::string t = "<EVENT>" + body + "</EVENT>";
  const auto parts = read_parts(chunk::split_event(t, 400, kAt));
  EXPECT_EQ(join(parts), body);
}

TEST(SplitEvent, ReadsTheClockWhenNoTimeIsGiven) {
  const std::string ev = event::msg_event("a", std::string(1000, 'x'));
  // The three parts hold 325, 345 and 330 bytes. Equal ids show that one time serves the whole
  // call; otherwise the parts could not be matched to each other.
  const auto parts = read_parts(chunk::split_event(ev, 400));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].id, parts[1].id);
  EXPECT_EQ(parts[1].id, parts[2].id);
  EXPECT_EQ(parts[0].attrs, "type=\"msg\" from=\"a\"");
}
