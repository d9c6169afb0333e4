#include "cli/commands/send/msg_show.hpp"
#include "cli/core/text_pieces.hpp"

#include <gtest/gtest.h>

#include "proto/event.hpp"
#include "proto/json.hpp"

namespace qel::cli {
namespace {

TEST(StoredMessageBody, VerbatimBodyElseTheWholeText) {
  const std::string plain = proto::event::msg_event("ops:a", "just text");
  struct Case {
    std::string stored;
    std::string body;
  } cases[] = {
      {plain, "just text"},
      // Escaped by the writer: it does not stand verbatim in the stored text.
      {proto::event::msg_event("ops:a", "two\nlines"), proto::event::msg_event("ops:a", "two\nlines")},
      {proto::event::msg_event("ops:a", "a & b"), proto::event::msg_event("ops:a", "a & b")},
      {"stored without wrapping", "stored without wrapping"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_message_body(c.stored), c.body) << c.stored;
  // A view into the stored text, never a copy.
  auto view = stored_message_body(plain);
  EXPECT_GE(view.data(), plain.data());
  EXPECT_LE(view.data() + view.size(), plain.data() + plain.size());
}

TEST(MessageText, AttachmentsComeBeforeTheRule) {
  store::msgid::ResolvedMessage m;
  m.short_id = "ABCDEFGH";
  m.owner = "inbox";
  m.from_id = "ops:a";
  m.created_at = 1700000000123;
  m.body = "see files";
  m.source = "io-log";
  m.attachments = {{"a.txt", "http://n/alpha/f/a", 3}, {"b.bin", "http://n/alpha/f/b", 0}};
  EXPECT_EQ(message_text(m),
            "ABCDEFGH from ops:a to inbox at " + time_text(1700000000123) + " [io-log]\n"
            "attachment: a.txt http://n/alpha/f/a (3 bytes)\n"
            "attachment: b.bin http://n/alpha/f/b (0 bytes)\n"
            "---\n"
            "see files\n");
  EXPECT_EQ(proto::json::to_compact(message_json(m)),
            R"({"short_id":"ABCDEFGH","owner":"inbox","from":"ops:a","created_at_ms":1700000000123,)"
            R"("source":"io-log","body":"see files","attachments":[{"name":"a.txt","url":"http://n/alpha/f/a",)"
            R"("bytes":3},{"name":"b.bin","url":"http://n/alpha/f/b","bytes":0}]})");
}

}  // namespace
}  // namespace qel::cli
