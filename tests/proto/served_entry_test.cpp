/*
 * Pins the flat JSON record of a served entry by comparing its compact text, so a renamed, moved
 * or missing member fails the test. One test serializes an entry with its optional members unset
 * and then again with them set. The other gives it a path that isn't UTF-8 and expects an error.
 */
#include <gtest/gtest.h>

#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "proto/served_entry.hpp"

namespace qel::proto {
namespace {

TEST(ServedEntryFlat, WritesEveryMemberInOrderWithNullsAndLeavesRoomForTheListingsOwn) {
  ServedEntry e;
  e.id = "0b5c6b1e-8f3e-4a51-9d55-0c6f2b8e9a10";
  e.kind = ServedKind::Attachment;
  e.path = "/home/u/notes é.md";
  e.served_name = "notes";
  e.registered_at_ms = 1700000000000;
  // Starts as a default value, while the second half passes a ready-made object; serialize_flat
  // must accept both.
  json::JsonValue obj;
  ASSERT_TRUE(e.serialize_flat(obj));
  // Set after serializing, so it must land behind the record's own ten members.
  json::set(obj, "url", json::make_string("http://127.0.0.1:1/f/notes"));
  EXPECT_EQ(json::to_compact(obj),
            "{\"id\":\"0b5c6b1e-8f3e-4a51-9d55-0c6f2b8e9a10\",\"kind\":\"attachment\",\"path\":\"/home/u/notes "
            "é.md\",\"served_name\":\"notes\",\"registered_at_ms\":1700000000000,\"ttl_ms\":null,\"audience\":null,"
            "\"origin\":null,\"adapter\":null,\"short_alias\":false,\"url\":\"http://127.0.0.1:1/f/notes\"}");

  e.kind = ServedKind::Dir;
  e.ttl_ms = 60000;
  e.audience = "lab";
  e.origin = "agent";
  e.adapter = "claude";
  e.short_alias = true;
  json::JsonValue full = json::make_object();
  ASSERT_TRUE(e.serialize_flat(full));
  EXPECT_EQ(json::to_compact(full),
            "{\"id\":\"0b5c6b1e-8f3e-4a51-9d55-0c6f2b8e9a10\",\"kind\":\"dir\",\"path\":\"/home/u/notes "
            "é.md\",\"served_name\":\"notes\",\"registered_at_ms\":1700000000000,\"ttl_ms\":60000,\"audience\":"
            "\"lab\",\"origin\":\"agent\",\"adapter\":\"claude\",\"short_alias\":true}");
}

TEST(ServedEntryFlat, APathThatIsNotTextFailsTheRecord) {
  ServedEntry e;
  // The byte 0xff never occurs in UTF-8.
  e.path = std::string("/tmp/bad-\xff\xfe");
  json::JsonValue obj;
  auto r = e.serialize_flat(obj);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace qel::proto
