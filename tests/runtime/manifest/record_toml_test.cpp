// record.toml and active-profiles.toml: reading, writing, round trips and the two
// orders of record lists.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/manifest/active_profiles.hpp"
#include "runtime/manifest/manifest_doc.hpp"
#include "runtime/manifest/record_toml.hpp"

namespace {

using namespace qel::runtime;
using registry::AdapterRecord;
using registry::RecordMode;

constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

AdapterRecord sample() {
  return AdapterRecord{"a", manifest::AdapterKind::Shell, RecordMode::Pointer, "C:\\adapters\\a dir", 42, true};
}

TEST(RecordToml, WritesSixLinesInDeclaredOrderAndReadsThemBack) {
  auto text = manifest_doc::write_adapter_record(sample());
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text,
            "name = \"a\"\n"
            "kind = \"shell\"\n"
            "mode = \"pointer\"\n"
            "source_dir = \"C:\\\\adapters\\\\a dir\"\n"
            "registered_at_ms = 42\n"
            "active = true\n");
  auto back = manifest_doc::read_adapter_record(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sample());

  // Every variant and awkward texts survive the trip.
  for (auto kind : {manifest::AdapterKind::Harness, manifest::AdapterKind::Shell}) {
    for (auto mode : {RecordMode::Copy, RecordMode::Pointer}) {
      AdapterRecord r{"n\"\\\t\xC3\xA9", kind, mode, "/tmp/x\ny", kMaxI64, false};
      auto t = manifest_doc::write_adapter_record(r);
      ASSERT_TRUE(t);
      auto b = manifest_doc::read_adapter_record(*t);
      ASSERT_TRUE(b) << b.error().text();
      EXPECT_EQ(*b, r);
    }
  }
}

TEST(RecordToml, WritingRefusesWhatTomlCannotHold) {
  AdapterRecord r = sample();
  r.registered_at_ms = kMaxI64 + 1;
  auto t = manifest_doc::write_adapter_record(r);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text, "out-of-range value for u64 type");

  // A path that is not UTF-8 would leave a file that no longer reads.
  r = sample();
  r.source_dir = "/tmp/\xFF";
  EXPECT_FALSE(manifest_doc::write_adapter_record(r));
}

TEST(RecordToml, ReadingFollowsTheRecordRules) {
  struct Case {
    const char* text;
    const char* want;  // the refusal's message, or "" for a record equal to sample()
  };
  const Case cases[] = {
      // Reverse order, unknown keys and sub-tables.
      {"active = true\nregistered_at_ms = 42\nsource_dir = 'C:\\adapters\\a dir'\nmode = \"pointer\"\n"
       "kind = \"shell\"\nname = \"a\"\nnote = \"x\"\n[extra.deep]\nx = [1]\n",
       ""},
      {"name = \"a\"\nkind = { shell = {} }\nmode = { pointer = [] }\nsource_dir = 'C:\\adapters\\a dir'\n"
       "registered_at_ms = 42\nactive = true\n",
       ""},
      {"", "missing field `name`"},
      {"name = \"a\"\nkind = \"shell\"\nsource_dir = \"s\"\nregistered_at_ms = 1\n", "missing field `mode`"},
      {"name = \"a\"\nmode = \"copy\"\nsource_dir = \"s\"\nregistered_at_ms = 1\n", "missing field `kind`"},
      {"name = \"a\"\nkind = \"shell\"\nmode = \"copy\"\nregistered_at_ms = 1\nactive = true\n",
       "missing field `source_dir`"},
      {"name = \"a\"\nkind = \"shell\"\nmode = \"copy\"\nsource_dir = \"s\"\nregistered_at_ms = 1\n",
       "missing field `active`"},
      {"name = \"a\"\nregistered_at_ms = -1\n", "invalid value: integer `-1`, expected u64"},
      {"name = \"a\"\nregistered_at_ms = 1.5\n", "invalid type: floating point `1.5`, expected u64"},
      {"active = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {"kind = \"Harness\"\n", "unknown variant `Harness`, expected `harness` or `shell`"},
      {"mode = \"link\"\n", "unknown variant `link`, expected `copy` or `pointer`"},
      // A datetime stands for its text where a string is read, so the next key is missed.
      {"name = 1979-05-27\n", "missing field `kind`"},
      {"registered_at_ms = 1979-05-27\n", "invalid type: string \"1979-05-27\", expected u64"},
      // The first wrong value of the text decides.
      {"active = 1\nmode = 2\n", "invalid type: integer `1`, expected a boolean"},
      {"mode = 2\nactive = 1\n", "wanted string or table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = manifest_doc::read_adapter_record(c.text);
    if (*c.want == '\0') {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, sample());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.want);
    ASSERT_TRUE(r.error().source);
    EXPECT_EQ(r.error().text().rfind("TOML parse error at line ", 0), 0u);
  }

  auto edge = manifest_doc::read_adapter_record(
      "name = \"a\"\nkind = \"harness\"\nmode = \"copy\"\nsource_dir = \"\"\nregistered_at_ms = 9223372036854775807\n"
      "active = false\n");
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->registered_at_ms, kMaxI64);

  // A key given twice never reaches the record reader.
  auto twice = manifest_doc::read_adapter_record("name = \"a\"\nname = \"b\"\n");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text().rfind("TOML parse error at line 2, column ", 0), 0u);
}

TEST(RecordToml, OtherFormsOfTheRecord) {
  auto from = [](const std::string& text) {
    auto d = toml_doc::parse("r = " + text + "\n");
    EXPECT_TRUE(d);
    return manifest_doc::adapter_record_from_item(std::move(d->root.entries().at(0).value));
  };
  for (int n = 0; n <= 5; ++n) {
    std::string arr = "[";
    const char* elems[] = {"\"a\"", "\"shell\"", "\"pointer\"", "'C:\\adapters\\a dir'", "42", "true"};
    for (int i = 0; i < n; ++i) arr += std::string(i ? ", " : "") + elems[i];
    arr += "]";
    auto r = from(arr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "invalid length " + std::to_string(n) + ", expected struct AdapterRecord with 6 elements");
  }
  auto full = from("[\"a\", \"shell\", \"pointer\", 'C:\\adapters\\a dir', 42, true, \"ignored\"]");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, sample());
  auto dt = from("1979-05-27");
  ASSERT_FALSE(dt);
  EXPECT_EQ(dt.error().message, "missing field `name`");
  auto s = from("\"a\"");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "invalid type: string \"a\", expected struct AdapterRecord");
}

TEST(RecordToml, FieldIdsAreExact) {
  const char* keys[] = {"name", "kind", "mode", "source_dir", "registered_at_ms", "active"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(registry::adapter_record_field_id(keys[i]), i);
  for (const char* other : {"Name", " name", "active ", "", "registered_at"}) {
    EXPECT_EQ(registry::adapter_record_field_id(other), 6u) << other;
  }
}

std::vector<std::string> names(const std::vector<AdapterRecord>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.name);
  return out;
}

AdapterRecord at(std::string name, std::uint64_t ms, std::string dir = "") {
  return AdapterRecord{std::move(name), manifest::AdapterKind::Harness, RecordMode::Copy, std::move(dir), ms, true};
}

TEST(RecordToml, ListsOrderByNameOrNewestFirst) {
  std::vector<AdapterRecord> rs{at("b", 0), at("a", 0), at("B", 0), at("abc", 0), at("ab", 0), at("\xC3\xA9", 0)};
  registry::sort_by_name(rs);
  EXPECT_EQ(names(rs), (std::vector<std::string>{"B", "a", "ab", "abc", "b", "\xC3\xA9"}));

  std::vector<AdapterRecord> fresh{at("x", 100), at("y", 200), at("a", 200)};
  registry::sort_newest_first(fresh);
  EXPECT_EQ(names(fresh), (std::vector<std::string>{"a", "y", "x"}));

  // Both orders are stable for records that compare equal.
  std::vector<AdapterRecord> same{at("n", 5, "first"), at("n", 5, "second")};
  registry::sort_by_name(same);
  EXPECT_EQ(same[0].source_dir, "first");
  registry::sort_newest_first(same);
  EXPECT_EQ(same[0].source_dir, "first");
}

// ---------------------------------------------------------------------------------
// active-profiles.toml

TEST(ActiveProfiles, WritesOneLinePerPointerInKeyOrder) {
  std::map<std::string, std::string> m{{"zeta", "z-adapter"}, {"alpha", "a-adapter:fast"}};
  auto t = manifest_doc::write_string_map(m);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "alpha = \"a-adapter:fast\"\nzeta = \"z-adapter\"\n");

  auto empty = manifest_doc::write_string_map({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto doc = toml_doc::parse(*empty);
  ASSERT_TRUE(doc);
  auto back = manifest_doc::read_string_map_document(std::move(*doc));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());

  EXPECT_FALSE(manifest_doc::write_string_map({{"k", "\xFF"}}));
}

TEST(ActiveProfiles, OddKeysAreQuotedAndReadBack) {
  std::map<std::string, std::string> m{
      {"has space", "a"}, {"has:colon", "b:c"}, {"", "empty"}, {"dot.ted", "d"}, {"q\"k", "\\"}, {"bare-key_1", "e"}};
  auto t = manifest_doc::write_string_map(m);
  ASSERT_TRUE(t);
  EXPECT_NE(t->find("\"has space\" = \"a\"\n"), std::string::npos);
  EXPECT_NE(t->find("\"has:colon\" = \"b:c\"\n"), std::string::npos);
  EXPECT_NE(t->find("bare-key_1 = \"e\"\n"), std::string::npos);
  auto doc = toml_doc::parse(*t);
  ASSERT_TRUE(doc) << doc.error().text();
  auto back = manifest_doc::read_string_map_document(std::move(*doc));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(ActiveProfiles, AValueOfAnotherKindIsARefusal) {
  auto doc = toml_doc::parse("claude = 5\n");
  ASSERT_TRUE(doc);
  auto r = manifest_doc::read_string_map_document(std::move(*doc));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(r.error().path, std::vector<std::string>{"claude"});
  EXPECT_EQ(r.error().text(),
            "TOML parse error at line 1, column 10\n"
            "  |\n"
            "1 | claude = 5\n"
            "  |          ^\n"
            "invalid type: integer `5`, expected a string\n");
}

}  // namespace
