#include "store/identity/peer_addrs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs/fs.hpp"
#include "support/temp_home.hpp"

namespace {

namespace pa = qel::store::peer_addrs;
using qel::proto::json::JsonValue;
using nlohmann::ordered_json;

const std::string kK(64, 'a');
const std::string kJ(64, 'b');

JsonValue addr(const std::string& id, const std::string& ip = "127.0.0.1:4433") {
  return JsonValue(ordered_json{{"id", id}, {"addrs", ordered_json::array({ordered_json{{"Ip", ip}}})}});
}

std::string file_text(const std::filesystem::path& p) {
  auto t = qel::platform::fs::read_file(p);
  return t ? *t : std::string("<missing>");
}

TEST(PeerAddrBook, RecordSaveAndReloadKeepTheBookAndItsFileShape) {
  qel::test::TempHome home;
  auto path = pa::path();
  ASSERT_TRUE(pa::update(path, kK, addr(kK)));
  EXPECT_EQ(file_text(path),
            "{\n  \"addrs\": {\n    \"" + kK +
                "\": {\n      \"id\": \"" + kK + "\",\n      \"addrs\": [\n        {\n          \"Ip\": \"127.0.0.1:4433\"\n"
                "        }\n      ]\n    }\n  }\n}");
  auto book = pa::load(path);
  ASSERT_TRUE(pa::find(book, kK));
  EXPECT_EQ(*pa::find(book, kK), addr(kK));

  // The same record again, or with its members reordered, changes nothing and is not
  // written: the file's inode stays the one the first save made.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  JsonValue reordered(ordered_json{{"addrs", ordered_json::array({ordered_json{{"Ip", "127.0.0.1:4433"}}})}, {"id", kK}});
  EXPECT_FALSE(pa::record(book, kK, addr(kK)));
  EXPECT_FALSE(pa::record(book, kK, reordered));
  ASSERT_TRUE(pa::update(path, kK, reordered));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A new address replaces the old one.
  EXPECT_TRUE(pa::record(book, kK, addr(kK, "127.0.0.1:9")));
  EXPECT_EQ(*pa::lookup(book, kK), addr(kK, "127.0.0.1:9"));
  EXPECT_TRUE(pa::forget(book, kK));
  EXPECT_FALSE(pa::forget(book, kK));
}

TEST(PeerAddrBook, ARecordWhoseIdIsNotItsKeyIsRefusedWithOneLine) {
  struct Case {
    JsonValue record;
    std::string shown;
  };
  const Case cases[] = {
      {addr(kJ), "Some(\"" + kJ + "\")"},
      {JsonValue(ordered_json{{"addrs", ordered_json::array()}}), "None"},
      {JsonValue(ordered_json{{"id", 7}}), "None"},
      {JsonValue(ordered_json{{"id", "q\"u\\o\tt'e\n\x01"}}), "Some(\"q\\\"u\\\\o\\tt'e\\n\\u{1}\")"},
  };
  for (const auto& c : cases) {
    qel::store::PeerAddrStore book;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pa::record(book, kK, c.record));
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "PEERADDR_INVARIANT_REJECT:" + kK + ": refused a mapping whose address.id is " + c.shown +
                       " (outer key must equal address.id)\n");
    EXPECT_TRUE(book.addrs.empty());
  }
  // Through update nothing is written and the call still succeeds.
  qel::test::TempHome home;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(pa::update(pa::path(), kK, addr(kJ)));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(pa::path()));
}

TEST(PeerAddrBook, ASuspectMarkHidesTheAddressUntilAFreshRecord) {
  qel::test::TempHome home;
  auto path = pa::path();
  // No stored address: nothing to mark, nothing written.
  ASSERT_TRUE(pa::mark_suspect(path, kK));
  EXPECT_FALSE(std::filesystem::exists(path));

  ASSERT_TRUE(pa::update(path, kK, addr(kK)));
  ASSERT_TRUE(pa::mark_suspect(path, kK));
  auto book = pa::load(path);
  EXPECT_TRUE(pa::is_suspect(book, kK));
  EXPECT_FALSE(pa::find(book, kK));
  EXPECT_TRUE(pa::lookup(book, kK));
  EXPECT_NE(file_text(path).find("\"suspect\": [\n    \"" + kK + "\"\n  ]"), std::string::npos) << file_text(path);

  // The identical record clears the mark and counts as a change.
  EXPECT_TRUE(pa::record(book, kK, addr(kK)));
  EXPECT_TRUE(pa::find(book, kK));
  ASSERT_TRUE(pa::save(book, path));
  EXPECT_EQ(file_text(path).find("suspect"), std::string::npos);
}

// The daemon's connections and the pump write the book at once, each its own peer: none
// loses another's address. A suspect mark is judged on the book as the mark finds it.
TEST(PeerAddrBook, WritersAtOnceLoseNoneOfEachOthersChanges) {
  qel::test::TempHome home;
  auto path = pa::path();
  constexpr int kWriters = 8, kEach = 12;
  const auto key = [](int w, int i) {
    auto k = std::string(64, '0');
    auto tag = std::to_string(w * 100 + i);
    k.replace(0, tag.size(), tag);
    return k;
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(pa::update(path, key(w, i), addr(key(w, i))));
    });
  for (auto& t : writers) t.join();
  auto book = pa::load(path);
  std::vector<std::string> missing;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i)
      if (!pa::find(book, key(w, i))) missing.push_back(key(w, i).substr(0, 4));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << kWriters * kEach << " lost";

  // The address that failed was replaced before the mark came: no mark.
  const auto failed = addr(kK, "127.0.0.1:1");
  ASSERT_TRUE(pa::update(path, kK, addr(kK, "127.0.0.1:2")));
  ASSERT_TRUE(pa::mark_suspect(path, kK, [&](const qel::store::PeerAddrStore& b) {
    return pa::lookup(b, kK) == failed;
  }));
  EXPECT_TRUE(pa::find(pa::load(path), kK)) << "the newer address stays usable";
}

TEST(PeerAddrBook, ADialTargetIsTheUsableAddressElseTheBareKeyWithNoTransports) {
  const JsonValue bare(ordered_json{{"id", kK}, {"addrs", ordered_json::array()}});
  qel::store::PeerAddrStore none, usable, suspect, other;
  ASSERT_TRUE(pa::record(usable, kK, addr(kK)));
  ASSERT_TRUE(pa::record(suspect, kK, addr(kK)));
  suspect.suspect.insert(kK);
  ASSERT_TRUE(pa::record(other, kJ, addr(kJ)));
  struct Case {
    const char* name;
    const qel::store::PeerAddrStore& book;
    JsonValue want;
  };
  const Case cases[] = {
      {"no record", none, bare},
      {"a usable record", usable, addr(kK)},
      {"a suspect record", suspect, bare},
      {"another key's record", other, bare},
  };
  for (const auto& c : cases) EXPECT_EQ(pa::dial_target(c.book, kK), c.want) << c.name;
  EXPECT_EQ(pa::bare_address(kK), bare);
}

TEST(PeerAddrBook, DamagedOrHandEditedFilesReadSafely) {
  qel::test::TempDir dir;
  struct Case {
    std::string text;
    std::size_t addrs;
    bool k_found;
  };
  const Case cases[] = {
      {"not json", 0, false},
      {"{}", 0, false},
      {"[]", 0, false},
      {"{\"addrs\": 5}", 0, false},
      // Values of any type are kept; a record under K with another id loads but is not used.
      {"{\"addrs\": {\"k1\": 3, \"" + kK + "\": {\"id\": \"" + kJ + "\"}}}", 2, false},
      {"{\"addrs\": {\"" + kK + "\": {\"id\": \"" + kK + "\"}}, \"suspect\": [\"x\", \"x\"]}", 1, true},
  };
  for (const auto& c : cases) {
    auto p = dir.write("peer-addrs.json", c.text);
    auto book = pa::load(p);
    EXPECT_EQ(book.addrs.size(), c.addrs) << c.text;
    EXPECT_EQ(pa::find(book, kK).has_value(), c.k_found) << c.text;
  }
  EXPECT_TRUE(pa::load(dir.path() / "absent.json").addrs.empty());
}

}  // namespace
