#include "wire/mesh/notif_row.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "wire/codec_cases.hpp"

namespace qel::wire {
namespace {

using namespace qel::wire::testing;

const std::string kNine =
    R"("notif_id":"p:1","subnet":"lab","kind":"consent","from_id":"qel-update","body":"b","created_ms":5,"dismissed":false,"seen":[],"last_surfaced_ms":6)";

NotifRow nine() {
  NotifRow r;
  r.notif_id = "p:1";
  r.subnet = "lab";
  r.kind = "consent";
  r.from_id = "qel-update";
  r.body = "b";
  r.created_ms = 5;
  r.last_surfaced_ms = 6;
  return r;
}

TEST(NotifRow, RequiredFieldsDefaultsAndWriting) {
  expect_round_trip(nine(), "{" + kNine + "}");
  NotifRow full = nine();
  full.to_id = "ep";
  full.seen = {"b", "a"};
  full.scope = NotifScope::Node;
  full.coalesce_key = "o:k";
  full.expires_ms = 0;
  expect_round_trip(
      full,
      R"({"notif_id":"p:1","subnet":"lab","kind":"consent","from_id":"qel-update","to_id":"ep","body":"b","created_ms":5,"dismissed":false,"seen":["a","b"],"last_surfaced_ms":6,"scope":"node","coalesce_key":"o:k","expires_ms":0})");
  NotifRow seen = nine();
  seen.seen = {"a", "b"};
  expect_reads<NotifRow>("{" + std::string(R"("seen":["b","a","a"],)") +
                             R"("notif_id":"p:1","subnet":"lab","kind":"consent","from_id":"qel-update","body":"b","created_ms":5,"dismissed":false,"last_surfaced_ms":6})",
                         seen);
  NotifRow node = nine();
  node.scope = NotifScope::Node;
  expect_reads<NotifRow>("{" + kNine + R"(,"scope":{"node":null},"to_id":null,"x":{"y":[]}})", node);
  expect_reads<NotifRow>(R"(["p:1","lab","consent","qel-update",null,"b",5,false,[],6])", nine());
}

TEST(NotifRow, Refusals) {
  run_cases({
      {fail_text<NotifRow>, "{" + kNine + R"(,"scope":"Node"})", "unknown variant `Node`, expected `subnet` or `node`"},
      {fail_text<NotifRow>, "{" + kNine + R"(,"scope":null})", "invalid type: null, expected string or map"},
      {fail_text<NotifRow>, "{" + kNine + R"(,"seen":null})", "invalid type: null, expected a sequence"},
      {fail_text<NotifRow>, "{" + kNine + R"(,"dismissed":0})", "invalid type: integer `0`, expected a boolean"},
      {fail_text<NotifRow>, R"({"notif_id":"p","subnet":"s","from_id":"f","created_ms":1,"dismissed":true,"seen":[],"last_surfaced_ms":1})",
       "missing field `kind`"},
      {fail_text<NotifRow>, R"({"notif_id":"p","subnet":"s","kind":"k","from_id":"f","body":"b","created_ms":-1})",
       "invalid value: integer `-1`, expected u64"},
      {fail_text<NotifRow>, R"(["p:1","lab","consent","qel-update",null,"b",5,false,[]])",
       "invalid length 9, expected struct NotifRow with 13 elements"},
      {fail_text<NotifRow>, R"(["p:1","lab","consent","qel-update",null,"b",5,false,[],6,"subnet",null,null,1])",
       "invalid length 14, expected fewer elements in array"},
  });
}

TEST(NotifRecord, Lines) {
  NotifRecord rec{notif::Row{nine()}};
  const std::string line = write_notif_record(rec);
  EXPECT_EQ(line, "{\"kind\":\"row\",\"row\":{" + kNine + "}}");
  EXPECT_EQ(ndjson::encode_notif_record(rec), line + "\n");
  auto back = read_notif_record(line);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, rec);
  EXPECT_EQ(read_notif_record(R"({"kind":"row"})").error().text(), "missing field `row`");
  EXPECT_EQ(read_notif_record(R"({"kind":"rows","row":{}})").error().text(),
            "unknown variant `rows`, expected one of `row`, `held`, `want` at line 1 column 14");
  // The lists of rows held and wanted, each as one short line, and back.
  for (const auto& [list, text] : std::vector<std::pair<NotifRecord, std::string>>{
           {NotifRecord{notif::Held{{"p:1", "p:2"}, {"p:2"}}}, R"({"kind":"held","ids":["p:1","p:2"],"dismissed":["p:2"]})"},
           {NotifRecord{notif::Held{{"p:1"}, {}}}, R"({"kind":"held","ids":["p:1"]})"},
           {NotifRecord{notif::Want{{"p:3"}}}, R"({"kind":"want","ids":["p:3"]})"}}) {
    EXPECT_EQ(write_notif_record(list), text);
    auto read = read_notif_record(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(*read, list) << text;
  }

  ndjson::NotifRecordDecoder dec;
  auto got = dec.decode(line + "\n{\"kind\":\"row\"}\n" + line.substr(0, 10));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], rec);
  got = dec.decode(line.substr(10) + "\n");
  ASSERT_EQ(got.size(), 1u);
}

}  // namespace
}  // namespace qel::wire
