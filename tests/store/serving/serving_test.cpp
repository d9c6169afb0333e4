/*
 * Checks the serving registry from its JSON text up to the names, URLs and ttl texts that go with
 * it. Several tests build a registry in memory, change it through calls such as register_source or
 * remove_entry, and then ask validate_registry whether it still holds together; the reading and
 * saving tests go through a file in a temporary home. Three parts of a registry have to agree: an
 * entry's served name needs an owner with the same source, and the counter of a base name tells
 * which numbered names have been given out. validate_registry returns an error when something is
 * wrong, so a false result means a valid registry.
 */
#include "store/serving/serving.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/json_codec.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace sv = qel::store::serving;
using qel::proto::ServedKind;

namespace {

namespace marked = qel::test::marked;
using qel::test::put;

// An owner and an entry for one served name.
sv::ServingRegistry one_entry(const std::string& name, const std::string& path) {
  sv::ServingRegistry r;
  // The counter holds the next number to give out. The bare name is already taken, so it starts at
  // 1 and name~1 would come next; a counter of 0 is refused.
  r.next_suffix[name] = 1;
  r.name_owners[name] = sv::NameOwner{path, ServedKind::File};
  qel::proto::ServedEntry e;
  e.id = "id-1";
  e.path = path;
  e.served_name = name;
  r.entries.push_back(e);
  return r;
}

}  // namespace

TEST(ServingRegistry, MissingFileIsEmptyAndSavingWritesEveryKey) {
  qel::test::TempHome home;
  auto file = home.path() / "serve" / "registry";
  auto r = sv::read_registry_at(file);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, sv::ServingRegistry{});
  ASSERT_TRUE(sv::save_registry(*r, file));
  // The text is compared byte for byte: two-space indent, empty containers on one line, a fixed
  // key order and no newline at the end. A change of layout fails here even when the data is the
  // same.
  EXPECT_EQ(marked::slurp(file), "{\n  \"schema_version\": 1,\n  \"entries\": [],\n  \"next_suffix\": {},\n  \"name_owners\": {}\n}");
}

TEST(ServingRegistry, EntryWithoutOptionalsReadsAsNoneAndIsWrittenWithNulls) {
  qel::test::TempHome home;
  // The owner is given here as an array, path first and then kind. ReadingFaults has a row with
  // the object form, so a change to the reader has to keep both.
  auto file = put(home.path() / "serve" / "registry",
                        R"({"schema_version":1,"entries":[{"id":"x","kind":"file","path":"/srv/a.txt",)"
                        R"("served_name":"a.txt","registered_at_ms":5}],"next_suffix":{"a.txt":1},)"
                        R"("name_owners":{"a.txt":["/srv/a.txt","file"]}})");
  auto r = sv::read_registry_at(file);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->entries.size(), 1u);
  const auto& e = r->entries[0];
  EXPECT_FALSE(e.ttl_ms || e.audience || e.origin || e.adapter || e.short_alias);
  auto text = sv::registry_text(*r);
  // short_alias differs from its neighbours: when the input leaves it out it is written as false,
  // while the four absent values before it are written as null.
  EXPECT_NE(text.find("\"ttl_ms\": null,\n      \"audience\": null,\n      \"origin\": null,\n      \"adapter\": null,\n"
                      "      \"short_alias\": false"),
            std::string::npos)
      << text;
  // What is written reads back the same.
  ASSERT_TRUE(sv::save_registry(*r, file));
  auto again = sv::read_registry_at(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *r);
}

TEST(ServingRegistry, ReadingFaults) {
  qel::test::TempHome home;
  struct Case {
    std::string json;
    std::string part;  // of the error text
  };
  // The counter rows fail in two ways: the first gives "a" a counter of 0, the second has a
  // counter for "b" but none for the owned name "a". A null value does not excuse an unknown key,
  // as the row with `extra` shows. An owner path with ".." in it is refused, although a single "."
  // is accepted in EntriesMustBeUniqueAndOwned.
  const std::vector<Case> cases{
      {R"({"schema_version":1,"entries":[],"name_owners":{}})", "missing field `next_suffix`"},
      {R"({"schema_version":1,"entries":[],"next_suffix":{},"name_owners":{},"extra":null})",
       "unknown field `extra`, expected one of `schema_version`, `entries`, `next_suffix`, `name_owners`"},
      {R"({"schema_version":2,"entries":[],"next_suffix":{},"name_owners":{}})", "unsupported serving registry schema"},
      {R"({"schema_version":1,"entries":[],"next_suffix":{"a":0},"name_owners":{"a":["/a","file"]}})",
       "invalid serving allocation counter"},
      {R"({"schema_version":1,"entries":[],"next_suffix":{"b":1},"name_owners":{"a":["/a","file"]}})",
       "invalid serving allocation counter"},
      {R"({"schema_version":1,"entries":[],"next_suffix":{},"name_owners":{"a":["/x/../a","file"]}})",
       "invalid historical served name or source"},
      {R"({"schema_version":1,"entries":[],"next_suffix":{},"name_owners":{"a":{"path":"/a","kind":"file","x":1}}})",
       "unknown field `x`, expected `path` or `kind`"},
  };
  auto file = home.path() / "registry";
  for (const auto& c : cases) {
    put(file, c.json);
    auto r = sv::read_registry_at(file);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().text.find(c.part), std::string::npos) << c.json << "\n" << r.error().text;
  }
}

TEST(ServingRegistry, NumberedHistoryNeedsItsCounter) {
  struct Case {
    std::string name;
    bool ok;
  };
  // With the counter at 3, the numbers 1 and 2 have been given out, so a remembered ~3 claims a
  // number that was never allocated. Numbers start at 1, which rules out ~0, and the number has to
  // stand before the last extension, which rules out "notes.txt~1". A plus sign before the digits
  // is read as part of the number, so ~+2 passes as 2.
  const std::vector<Case> cases{{"notes~1.txt", true},  {"notes~2.txt", true},  {"notes~3.txt", false},
                                {"notes~0.txt", false}, {"notes~x.txt", false}, {"notes.txt~1", false},
                                {"notes~+2.txt", true}};
  for (const auto& c : cases) {
    sv::ServingRegistry r;
    r.next_suffix["notes.txt"] = 3;
    r.name_owners["notes.txt"] = sv::NameOwner{"/a/notes.txt", ServedKind::File};
    r.name_owners[c.name] = sv::NameOwner{"/b/notes.txt", ServedKind::File};
    // The result holds an error or nothing, so an empty `bad` is the accepted case and has to be
    // negated before it is compared with `ok`.
    auto bad = sv::validate_registry(r);
    EXPECT_EQ(!bad, c.ok) << c.name;
    if (bad) {
      EXPECT_EQ(bad->text, sv::kNumberedText) << c.name;
    }
  }
  // ".profile~1" has no extension; its base is ".profile".
  sv::ServingRegistry p;
  // A counter of 2 covers ~1. If the leading dot were taken as the start of an extension, the
  // number would be looked for in the wrong place and this history would be refused.
  p.next_suffix[".profile"] = 2;
  p.name_owners[".profile"] = sv::NameOwner{"/a/.profile", ServedKind::File};
  p.name_owners[".profile~1"] = sv::NameOwner{"/b/.profile", ServedKind::File};
  EXPECT_FALSE(sv::validate_registry(p));
}

TEST(ServingRegistry, EntriesMustBeUniqueAndOwned) {
  auto dup = one_entry("a.txt", "/srv/a.txt");
  auto second = dup.entries[0];
  // The copy gets its own id, so what clashes is the served name and the path, not the id.
  second.id = "id-2";
  dup.entries.push_back(second);
  auto bad = sv::validate_registry(dup);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->text, sv::kEntryText);

  auto unowned = one_entry("a.txt", "/srv/a.txt");
  // The owner of "a.txt" still names /srv/a.txt, so the entry now claims a name that belongs to
  // another source.
  unowned.entries[0].path = "/srv/b.txt";
  ASSERT_TRUE(sv::validate_registry(unowned));

  auto alias = one_entry("a.txt", "/srv/a.txt");
  alias.entries[0].short_alias = true;  // only adapter roots may carry it
  ASSERT_TRUE(sv::validate_registry(alias));

  // A "." component is accepted when the entry and its owner carry the same path.
  EXPECT_FALSE(sv::validate_registry(one_entry("a.txt", "/srv/./a.txt")));

  // Among many entries, a second entry that repeats an earlier one's id, name or path
  // (in any spelling) is refused wherever it stands.
  auto many = [](std::size_t n) {
    sv::ServingRegistry r;
    for (std::size_t i = 0; i < n; ++i) {
      const auto name = "f" + std::to_string(i) + ".txt", path = "/srv/d" + std::to_string(i) + "/f.txt";
      r.next_suffix[name] = 1;
      r.name_owners[name] = sv::NameOwner{path, ServedKind::File};
      qel::proto::ServedEntry e;
      e.id = "id-" + std::to_string(i);
      e.path = path;
      e.served_name = name;
      r.entries.push_back(e);
    }
    return r;
  };
  // The large registry has distinct ids, names and paths throughout, which shows that the refusals
  // below come from the one changed entry and not from the size.
  EXPECT_FALSE(sv::validate_registry(many(5000)));
  auto same_id = many(300);
  // Entry 7 already holds this id, 243 places earlier, so comparing neighbours would not find the
  // repeat.
  same_id.entries[250].id = "id-7";
  auto same_path = many(300);
  // Without the doubled slash and the "." this is /srv/d7/f.txt, the path of entry 7. Owner and
  // entry are changed together so that they still agree with each other and the repeated path is
  // what remains to be refused.
  same_path.name_owners["f250.txt"].path = same_path.entries[250].path = "/srv//d7/./f.txt";
  for (const auto* r : {&same_id, &same_path}) {
    auto refused = sv::validate_registry(*r);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->text, sv::kEntryText);
  }
}

TEST(ServingRegistry, NamesAreNumberedPerSourceAndRemembered) {
  qel::test::TempHome home;
  auto a = put(home.path() / "a" / "report.pdf", "1");
  auto b = put(home.path() / "b" / "report.pdf", "2");
  auto c = put(home.path() / "c" / "report.pdf", "3");
  sv::ServingRegistry reg;
  // The three sources share a file name but not a path. The first takes the bare name and leaves
  // the counter at 1, the second takes ~1 and moves it to 2, the third takes ~2 and moves it to 3.
  auto ea = sv::register_source(reg, a, std::nullopt, std::string("me"), 10);
  auto eb = sv::register_source(reg, b, std::nullopt, std::nullopt, 11);
  auto ec = sv::register_source(reg, c, std::nullopt, std::nullopt, 12);
  ASSERT_TRUE(ea && eb && ec);
  EXPECT_EQ(ea->served_name, "report.pdf");
  EXPECT_EQ(eb->served_name, "report~1.pdf");
  EXPECT_EQ(ec->served_name, "report~2.pdf");
  EXPECT_EQ(reg.next_suffix["report.pdf"], 3u);
  EXPECT_EQ(ea->origin, std::optional<std::string>("me"));

  // The same path again is the same entry, whatever is asked.
  auto again = sv::register_source(reg, a, std::string("other.pdf"), std::string("you"), 99);
  ASSERT_TRUE(again);
  // The whole entry is compared, so the name "other.pdf", the origin "you" and the time 99 of the
  // second call must all have been ignored.
  EXPECT_EQ(*again, *ea);

  // Removed and registered again: the old names come back.
  ASSERT_TRUE(sv::remove_entry(reg, "report.pdf"));
  // remove_entry takes a served name or an id; the line before used the name, this one uses the
  // id.
  ASSERT_TRUE(sv::remove_entry(reg, eb->id));
  // The second source registers first this time. If names went by order of arrival it would now
  // get "report.pdf"; it gets "report~1.pdf" because name_owners keeps its rows when entries are
  // removed.
  auto eb2 = sv::register_source(reg, b, std::nullopt, std::nullopt, 13);
  auto ea2 = sv::register_source(reg, a, std::nullopt, std::nullopt, 14);
  ASSERT_TRUE(ea2 && eb2);
  EXPECT_EQ(eb2->served_name, "report~1.pdf");
  EXPECT_EQ(ea2->served_name, "report.pdf");
  EXPECT_FALSE(sv::validate_registry(reg));
}

TEST(ServingRegistry, SuffixForms) {
  struct Case {
    std::string base, numbered;
  };
  // The number goes before the last extension, so "archive.tar.gz" is split at ".gz" and not at
  // ".tar.gz". A name whose one dot comes first counts as having no extension, and the number goes
  // at its end.
  const std::vector<Case> cases{{"archive.tar.gz", "archive.tar~1.gz"}, {".profile", ".profile~1"}, {"base", "base~1"}};
  for (const auto& c : cases) {
    sv::ServingRegistry reg;
    reg.next_suffix[c.base] = 1;
    // The base name belongs to another source, which forces allocate_name to number the second
    // one.
    reg.name_owners[c.base] = sv::NameOwner{"/first/" + c.base, ServedKind::File};
    auto n = sv::allocate_name(reg, c.base, "/second/" + c.base, ServedKind::File);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->first, c.numbered);
    // The second half of the result is the counter after the allocation: it was 1, ~1 was given
    // out, so it is now 2.
    EXPECT_EQ(n->second, 2u);
  }
  // A leading zero is never taken as the source's earlier name.
  sv::ServingRegistry reg;
  reg.next_suffix["report.pdf"] = 5;
  reg.name_owners["report.pdf"] = sv::NameOwner{"/a/report.pdf", ServedKind::File};
  // The owner has exactly the path asked for below. If "01" were read as 1, this name would be
  // handed back as the source's earlier one; instead a new number is taken from the counter, which
  // gives ~5.
  reg.name_owners["report~01.pdf"] = sv::NameOwner{"/b/report.pdf", ServedKind::File};
  auto n = sv::allocate_name(reg, "report.pdf", "/b/report.pdf", ServedKind::File);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, "report~5.pdf");
}

TEST(ServingRegistry, SourceRefusals) {
  qel::test::TempHome home;
  auto f = put(home.path() / "x" / "f.txt", "x");
  std::filesystem::create_symlink(f, home.path() / "x" / "link");
  sv::ServingRegistry reg;
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> name;
    std::string text;
  };
  // The second path leads to the existing file f.txt, yet it is refused because it is spelled with
  // "..": the spelling is judged, not the target. The link points at a regular file and is refused
  // too, so the source's kind is taken from the link itself and not from what it points to.
  const std::vector<Case> cases{
      {"relative/f.txt", std::nullopt, std::string(sv::kSourcePathText)},
      {home.path() / "x" / ".." / "x" / "f.txt", std::nullopt, std::string(sv::kSourcePathText)},
      {f, std::string("a/b"), std::string(sv::kNameText)},
      {f, std::string(".."), std::string(sv::kNameText)},
      {home.path() / "x" / "link", std::nullopt, std::string(sv::kSourceKindText)},
  };
  // All rows share one registry, so the two emptiness checks after the loop show that no refused
  // call left an entry or an owner behind.
  for (const auto& c : cases) {
    auto r = sv::register_source(reg, c.path, c.name, std::nullopt, 1);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text, c.text) << c.path;
  }
  EXPECT_TRUE(reg.entries.empty());
  EXPECT_TRUE(reg.name_owners.empty());
  // No kind is passed in; it comes from what stands at the path, and a directory is served as Dir.
  auto dir = sv::register_source(reg, home.path() / "x", std::nullopt, std::nullopt, 1);
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->kind, ServedKind::Dir);
}

TEST(ServingRegistry, SnapshotIsACopyTakenNow) {
  qel::test::TempHome home;
  auto src = put(home.path() / "work" / "notes.txt", "first");
  auto snap = sv::snapshot_attachment(home.path(), src);
  ASSERT_TRUE(snap) << snap.error().text;
  EXPECT_EQ(snap->first.parent_path(), home.path() / "serve" / "snapshots");
  // The length has nothing to do with the source's own name, which has 9 characters. The readable
  // name reaches the registry separately, through register_attachment.
  EXPECT_EQ(snap->first.filename().string().size(), 36u);
  // The second half of the result is the size in bytes: "first" has five.
  EXPECT_EQ(snap->second, 5u);
  put(src, "changed later");
  // The source has been rewritten by now, so a hard link or a symbolic link in place of a copy
  // could show the new text here.
  EXPECT_EQ(marked::slurp(snap->first), "first");

  sv::ServingRegistry reg;
  auto e1 = sv::register_attachment(reg, snap->first, "notes.txt", std::nullopt, 1000, std::nullopt, 50);
  auto snap2 = sv::snapshot_attachment(home.path(), src);
  ASSERT_TRUE(e1 && snap2);
  // Both attachments ask for "notes.txt" and come from the same source file, but each snapshot has
  // a path of its own. To the registry they are two sources, so the second name is numbered.
  auto e2 = sv::register_attachment(reg, snap2->first, "notes.txt", std::string("me"), 1000, std::string("you"), 60);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e1->served_name, "notes.txt");
  EXPECT_EQ(e2->served_name, "notes~1.txt");
  EXPECT_EQ(e2->kind, ServedKind::Attachment);
  EXPECT_EQ(e2->ttl_ms, std::optional<std::uint64_t>(1000));
  EXPECT_EQ(e2->audience, std::optional<std::string>("you"));
  EXPECT_FALSE(sv::validate_registry(reg));
}

TEST(ServingRegistry, OnlyRegularFilesAreSnapshotted) {
  qel::test::TempHome home;
  auto f = put(home.path() / "w" / "f", "x");
  std::filesystem::create_symlink(f, home.path() / "w" / "link");
  // Nothing opens the other end of this fifo. An open for reading that waits for a writer would
  // hang the test, so the kind has to be found out without such a wait.
  ASSERT_EQ(::mkfifo((home.path() / "w" / "fifo").c_str(), 0600), 0);
  // The name "." stands for the directory itself.
  for (const char* name : {"link", "fifo", "."}) {
    auto r = sv::snapshot_attachment(home.path(), home.path() / "w" / name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text, sv::kAttachmentKindText) << name;
  }
  EXPECT_FALSE(sv::snapshot_attachment(home.path(), home.path() / "w" / "missing"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "serve" / "snapshots" / "x"));
  // The snapshots directory may or may not exist after the refusals. Both are fine as long as no
  // partial copy is left in it, so an absent directory counts as 0 files.
  std::error_code ec;
  auto left = std::filesystem::exists(home.path() / "serve" / "snapshots", ec)
                  ? std::distance(std::filesystem::directory_iterator(home.path() / "serve" / "snapshots"),
                                  std::filesystem::directory_iterator{})
                  : 0;
  EXPECT_EQ(left, 0);
}

TEST(ServingRegistry, RemovalUpdateAndExpiry) {
  sv::ServingRegistry reg;
  qel::proto::ServedEntry a, b;
  a.id = "a-id";
  // The first entry's served name is the second entry's id on purpose; the removal at the end
  // depends on this clash. The entries are put in directly, without owners or counters.
  a.served_name = "b-id";
  a.path = "/a";
  b.id = "b-id";
  b.served_name = "b";
  b.path = "/b";
  b.ttl_ms = 1000;
  b.registered_at_ms = 5000;
  reg.entries = {a, b};
  // Passing no ttl clears the old one instead of keeping it: the entry had 1000 and has none
  // afterwards.
  auto u = sv::update_entry(reg, "b", std::nullopt, std::string("aud"), std::nullopt);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->ttl_ms);
  // The ttl is put back because the update removed it, and an entry without one would not expire
  // below.
  reg.entries[1].ttl_ms = 1000;
  // The entry was registered at 5000 with a ttl of 1000, so it ends at 6000. At 5999 it is still
  // live and at 6000 it is already gone.
  EXPECT_TRUE(sv::prune_expired(reg, 5999).empty());
  auto gone = sv::prune_expired(reg, 6000);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].id, "b-id");
  reg.entries.push_back(b);
  // A served name wins over an id of the same text.
  auto r = sv::remove_entry(reg, "b-id");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "a-id");
  EXPECT_FALSE(sv::remove_entry(reg, "nothing"));
}

TEST(ServingUrls, EscapingAndEntryPaths) {
  // The slash is escaped as well, so a name stays a single path segment. In the next check the two
  // bytes of the UTF-8 letter are escaped one by one with upper-case hex digits, while "-._~" pass
  // unchanged.
  EXPECT_EQ(sv::escape_name("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(sv::escape_name("\xC3\xA9-._~"), "%C3%A9-._~");
  qel::proto::ServedEntry e;
  e.served_name = "my file.txt";
  // The node name is lower-cased and then escaped, while the served name keeps its case. A file
  // lives under /f/, a directory gets a closing slash there, and an adapter moves the entry to /a/
  // under the adapter's name instead of its served name.
  EXPECT_EQ(sv::entry_url_path("Work Box", 5474, e), "http://localhost:5474/work%20box/f/my%20file.txt");
  e.kind = ServedKind::Dir;
  EXPECT_EQ(sv::entry_url_path("n", 80, e), "http://localhost:80/n/f/my%20file.txt/");
  e.adapter = "bash tool";
  EXPECT_EQ(sv::entry_url_path("n", 80, e), "http://localhost:80/n/a/bash%20tool/");
  EXPECT_TRUE(sv::is_reserved_name("DOCS"));
  EXPECT_FALSE(sv::is_reserved_name("doc"));
}

TEST(ServingTtl, Texts) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> ms;
    std::string error;
  };
  // Surrounding blanks are dropped before the text is judged, so "   " gives the same message as
  // an empty one. 30d is 30 * 86400000 = 2592000000 ms, which is more than a signed 32-bit integer
  // holds. A count too big for 64 bits is reported as no count at all, whereas 999999999999999d
  // has a readable count whose product in milliseconds overflows, and so is out of range. Units
  // are case-sensitive, and 0 is out of range too.
  const std::vector<Case> cases{
      {"30d", 2592000000u, ""},
      {"  5m ", 300000u, ""},
      {"1s", 1000u, ""},
      {"2h", 7200000u, ""},
      {"", std::nullopt, "ttl needs a unit (s, m, h, d): "},
      {"   ", std::nullopt, "ttl needs a unit (s, m, h, d): "},
      {"10", std::nullopt, "ttl needs a unit (s, m, h, d): 10"},
      {"m5", std::nullopt, "ttl must start with a count: m5"},
      {"99999999999999999999s", std::nullopt, "ttl must start with a count: 99999999999999999999s"},
      {"5x", std::nullopt, "unknown ttl unit x (want s, m, h, d)"},
      {"5ms", std::nullopt, "unknown ttl unit ms (want s, m, h, d)"},
      {"5M", std::nullopt, "unknown ttl unit M (want s, m, h, d)"},
      {"2w", std::nullopt, "unknown ttl unit w (want s, m, h, d)"},
      {"0s", std::nullopt, "ttl out of range: 0s"},
      {"999999999999999d", std::nullopt, "ttl out of range: 999999999999999d"},
  };
  for (const auto& c : cases) {
    auto r = sv::parse_ttl(c.text);
    if (c.ms) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.ms) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(ServingRecords, AttachmentRefSkipsUnknownKeysAndNeedsBytes) {
  // Unknown keys are skipped in this record, in contrast to ServedEntry, which refuses them in the
  // next test.
  auto ok = qel::proto::store_json::parse_record<std::vector<sv::AttachmentRef>>(
      R"([{"name":"a","url":"u","bytes":3,"extra":true}])");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0], (sv::AttachmentRef{"a", "u", 3}));
  // `bytes` has to be there and has to be a whole number that is not negative.
  for (const char* bad : {R"([{"name":"a","url":"u"}])", R"([{"name":"a","url":"u","bytes":-5}])",
                          R"([{"name":"a","url":"u","bytes":1.5}])"})
    EXPECT_FALSE(qel::proto::store_json::parse_record<std::vector<sv::AttachmentRef>>(bad)) << bad;
}

TEST(ServingRecords, ServedEntryArrayForm) {
  using qel::proto::ServedEntry;
  // Nine of the ten elements are given. The values go by position, with ttl_ms sixth, audience
  // seventh, origin eighth and adapter ninth; the missing tenth is short_alias, which becomes
  // false.
  auto nine = qel::proto::store_json::parse_record<ServedEntry>(R"(["i","dir","/d","d",1,null,"aud","o",null])");
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_EQ(nine->kind, ServedKind::Dir);
  EXPECT_EQ(nine->audience, std::optional<std::string>("aud"));
  EXPECT_FALSE(nine->short_alias);
  // Only audience and short_alias may be cut off; origin may not.
  auto six = qel::proto::store_json::parse_record<ServedEntry>(R"(["i","dir","/d","d",1,null])");
  // The array ends after ttl_ms. The missing audience could be filled in, but origin comes next
  // and has no default in this form, although the object form may leave it out.
  ASSERT_FALSE(six);
  EXPECT_NE(six.error().text().find("struct ServedEntry with 10 elements"), std::string::npos) << six.error().text();
  auto extra = qel::proto::store_json::parse_record<ServedEntry>(
      R"({"id":"i","kind":"file","path":"/f","served_name":"f","registered_at_ms":1,"x":1})");
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().text().find("unknown field `x`"), std::string::npos) << extra.error().text();
}
