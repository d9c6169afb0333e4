// What the message page and `msg show` show of a stored text: the body as it was sent,
// and, for the io-log's cut copy of a long message, the body up to the cut with the word
// that it is cut.
#include "client/web/message_body.hpp"

#include <gtest/gtest.h>

#include "client/io_events.hpp"
#include "proto/event.hpp"

namespace qel::client::webserve {
namespace {

store::msgid::ResolvedMessage stored(std::string body, std::string source, bool cut = false,
                                     std::optional<std::uint64_t> whole = std::nullopt) {
  store::msgid::ResolvedMessage m;
  m.short_id = "ABCDEFGH";
  m.body = std::move(body);
  m.source = std::move(source);
  m.cut = cut;
  m.whole_bytes = whole;
  return m;
}

TEST(ShownBody, TheBodyAsSentAndACutCopySaysSo) {
  const std::string sent = "say \"hi\" & <go>\nnext line";
  const std::string event = proto::event::msg_event("ops:a", sent);
  // The cut the io-log makes, which here falls inside the entity of the second quote.
  const std::string cut_in_entity = event.substr(0, event.find("&quot;", event.find("&quot;") + 1) + 3);
  const std::string cut_in_break = event.substr(0, event.find("<br>") + 2);
  struct Case {
    const char* what;
    store::msgid::ResolvedMessage m;
    std::string text;
    bool cut;
    std::optional<std::uint64_t> whole;
  } cases[] = {
      {"whole event, spooled", stored(event, "spool"), sent, false, {}},
      {"whole event, io-log", stored(event, "io-log"), sent, false, {}},
      {"no event", stored("plain words", "spool"), "plain words", false, {}},
      {"empty body", stored(proto::event::msg_event("ops:a", ""), "io-log"), "", false, {}},
      {"cut in an entity", stored(cut_in_entity, "io-log", true, 307200), "say \"hi", true, 307200},
      {"cut in a line break", stored(cut_in_break, "io-log", true, 90000), "say \"hi\" & <go>", true, 90000},
      // A copy an older build cut: its row says so, not how long the whole was.
      {"cut, length unknown", stored(cut_in_break, "io-log", true), "say \"hi\" & <go>", true, {}},
      // Cut inside the opening tag: nothing of the body came through.
      {"cut in the tag", stored(event.substr(0, 12), "io-log", true, 90000), "", true, 90000},
      // A cut copy that is no EVENT shows as it was kept.
      {"cut plain text", stored("plain wo", "io-log", true, 11), "plain wo", true, 11},
  };
  for (const auto& c : cases) {
    auto b = shown_body(c.m);
    EXPECT_EQ(b.text, c.text) << c.what;
    EXPECT_EQ(b.cut, c.cut) << c.what;
    EXPECT_EQ(b.whole_bytes, c.whole) << c.what;
  }
  auto known = shown_body(stored(cut_in_break, "io-log", true, 90000));
  EXPECT_NE(cut_note(known).find("first " + std::to_string(io::kIoLogPayloadLimit) + " bytes"), std::string::npos);
  EXPECT_NE(cut_note(known).find("was 90000 bytes"), std::string::npos) << cut_note(known);
  EXPECT_EQ(cut_note(shown_body(stored(cut_in_break, "io-log", true))).find(" was "), std::string::npos);
}

}  // namespace
}  // namespace qel::client::webserve
