// Io events handed to a list of sinks, and the daemon's own list of three.
#include "client/io_events.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "proto/event.hpp"
#include "store/iolog/iolog.hpp"
#include "store/iolog/last_msg.hpp"
#include "store/perch/perch.hpp"
#include "support/temp_home.hpp"

namespace qel::client::io {
namespace {

class Recording final : public IoSink {
 public:
  Recording(std::string name, std::optional<std::string> fails, std::vector<std::string>& log)
      : name_(std::move(name)), fails_(std::move(fails)), log_(log) {}
  std::string_view name() const override { return name_; }
  std::optional<std::string> write(const IoEvent& ev) override {
    log_.push_back(name_ + ":" + ev.payload);
    return fails_;
  }

 private:
  std::string name_;
  std::optional<std::string> fails_;
  std::vector<std::string>& log_;
};

TEST(IoSinks, EverySinkSeesTheEventInOrderWhateverTheOthersDid) {
  std::vector<std::string> log;
  IoSinks sinks;
  sinks.push_back(std::make_unique<Recording>("a", std::nullopt, log));
  sinks.push_back(std::make_unique<Recording>("b", "disk full", log));
  sinks.push_back(std::make_unique<Recording>("c", std::nullopt, log));
  auto results = append_to_sinks(sinks, new_row("alpha", "MSG_IN", "hi"));
  EXPECT_EQ(log, (std::vector<std::string>{"a:hi", "b:hi", "c:hi"}));
  EXPECT_EQ(results, (std::vector<SinkResult>{{"a", std::nullopt}, {"b", "disk full"}, {"c", std::nullopt}}));
  EXPECT_EQ(sink_warnings(results), std::vector<std::string>{"IO_SINK_WARN:b: disk full"});

  IoSinks none;
  EXPECT_TRUE(append_to_sinks(none, new_row("alpha", "MSG_IN", "hi")).empty());
}

TEST(IoSinks, RowsAndMessageIds) {
  auto ev = new_row("alpha", "MSG_IN", "body");
  EXPECT_EQ(ev.endpoint, "alpha");
  EXPECT_EQ(ev.kind, "MSG_IN");
  EXPECT_EQ(ev.payload, "body");
  EXPECT_FALSE(ev.digest_seq || ev.peer || ev.msg_id || ev.mid);
  auto with = with_msg_id(ev, "m1");
  EXPECT_EQ(with.msg_id, "m1");
  EXPECT_FALSE(with_msg_id(with, std::nullopt).msg_id);
}

TEST(IoSinks, TheDaemonListWritesTheLastMessageAndTheLog) {
  test::TempHome home;
  const auto root = store::perch::vunery_dir();
  auto sinks = daemon_sinks(root, 1234);
  std::vector<std::string> names;
  for (auto& s : sinks) names.emplace_back(s->name());
  EXPECT_EQ(names, (std::vector<std::string>{"shell-link", "last-msg", "io-log"}));

  auto ev = new_row("alpha", "MSG_IN", "hello there");
  ev.peer = "bob";
  auto results = append_to_sinks(sinks, ev);
  EXPECT_TRUE(sink_warnings(results).empty());
  const auto dir = store::perch::endpoint_dir("alpha");
  auto last = store::last_msg::read(dir, true);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at_ms, 1234u);
  EXPECT_EQ(last->peer, "bob");
  auto page = store::iolog::read_rows(dir, 0);
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].first.kind, "MSG_IN");
  EXPECT_EQ(page.rows[0].first.payload, "hello there");
  EXPECT_EQ(page.rows[0].first.at_ms, 1234u);

  // Other kinds leave the last-message records alone.
  (void)append_to_sinks(sinks, new_row("alpha", "COMMUNE", "x"));
  EXPECT_EQ(store::iolog::read_rows(dir, 0).rows.size(), 2u);
  EXPECT_FALSE(store::last_msg::read(dir, false));
}

// A cut row gives the length of the message itself: an EVENT's body as sent, not the
// stored text with its tag and escapes.
TEST(IoSinks, ACutRowSaysHowLongTheMessageItselfWas) {
  std::string body;
  while (body.size() < 20003) body += "say \"hi\" & <wave>\n";
  body.resize(20003);
  const std::string event = "<EVENT type=\"msg\" from=\"ops\">" + proto::event::escape_body(body) + "</EVENT>";
  ASSERT_GT(event.size(), 30000u);
  const std::string plain(kIoLogPayloadLimit + 5, 'x');
  struct Case {
    const char* what;
    std::string payload;
    bool cut;
    std::optional<std::uint64_t> body_bytes;
  } cases[] = {
      {"a long EVENT", event, true, 20003},
      {"a long text of no EVENT", plain, true, plain.size()},
      {"a short EVENT", "<EVENT type=\"msg\">hi</EVENT>", false, std::nullopt},
  };
  for (const auto& c : cases) {
    store::IoLogRow row;
    keep_payload(row, c.payload);
    EXPECT_EQ(row.truncated, c.cut) << c.what;
    EXPECT_EQ(row.body_bytes, c.body_bytes) << c.what;
    EXPECT_EQ(row.whole_bytes, std::nullopt) << c.what;
  }
}

TEST(IoSinks, AFailingLogStillLeavesTheLastMessage) {
  test::TempHome home;
  const auto root = store::perch::vunery_dir();
  const auto dir = store::perch::endpoint_dir("alpha");
  std::filesystem::create_directories(dir / "io-events.log");  // a directory where the log belongs
  auto lines = sink_event(new_row("alpha", "MSG_OUT", "out"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("IO_SINK_WARN:io-log: ", 0), 0u) << lines[0];
  EXPECT_TRUE(store::last_msg::read(dir, false));
}

}  // namespace
}  // namespace qel::client::io
