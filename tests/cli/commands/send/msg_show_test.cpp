#include "cli/commands/send/msg_show.hpp"
#include "cli/core/text_pieces.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

// The body as its sender wrote it, escaped by the EVENT writer or not; the io-log's cut
// copy of a long one says that it is cut and how long the whole was, in the text before
// the rule and in JSON after every other member.
TEST(MessageText, TheBodyAsSentAndTheWordThatACopyIsCut) {
  store::msgid::ResolvedMessage m;
  m.short_id = "ABCDEFGH";
  m.owner = "inbox";
  m.from_id = "ops:a";
  m.source = "spool";
  m.body = proto::event::msg_event("ops:a", "say \"hi\"\nand <go> & stop");
  EXPECT_TRUE(message_text(m).ends_with(" [spool]\n---\nsay \"hi\"\nand <go> & stop\n")) << message_text(m);
  EXPECT_EQ(message_json(m).get()["body"], "say \"hi\"\nand <go> & stop");
  EXPECT_FALSE(message_json(m).get().contains("cut"));

  const std::string whole = proto::event::msg_event("ops:a", std::string(20000, 'a') + "\nb");
  m.source = "io-log";
  m.body = whole.substr(0, 16384);
  m.cut = true;
  m.whole_bytes = whole.size();
  const std::string kept = std::string(16384 - whole.find('>') - 1, 'a');
  const std::string text = message_text(m);
  EXPECT_NE(text.find(" [io-log]\ncut: the io-log keeps only the first 16384 bytes"), std::string::npos) << text;
  EXPECT_NE(text.find("was " + std::to_string(whole.size()) + " bytes\n---\n" + kept + "\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("---\n" + kept + "\n"));
  auto js = message_json(m);
  EXPECT_EQ(js.get()["body"], kept);
  std::vector<std::string> keys;
  for (auto it = js.get().begin(); it != js.get().end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"short_id", "owner", "from", "created_at_ms", "source", "body",
                                            "attachments", "cut", "whole_bytes"}));
  EXPECT_EQ(js.get()["whole_bytes"], whole.size());
}

}  // namespace
}  // namespace qel::cli
