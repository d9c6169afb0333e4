#include "store/identity/peer_addrs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/fs/fs.hpp"
#include "store/util/store_damage.hpp"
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

namespace {

std::string key_of(int i) { return std::string(63, '0') + static_cast<char>('a' + i); }

}  // namespace

// A book past its bound (an older build's, or one written by hand) is said, and is
// neither read as empty by a change nor written over: the change is refused, the file
// stays as it was, and the node's damaged stores name it.
TEST(PeerAddrBook, ABookPastItsBoundIsSaidAndNeverWrittenOver) {
  qel::test::TempHome home;
  const auto path = pa::path();
  qel::store::PeerAddrStore big;
  for (int i = 0; i < 5; ++i) big.addrs[key_of(i)] = addr(key_of(i), std::string(1 << 20, 'x'));
  const auto text = pa::to_text(big);
  ASSERT_GT(text.size(), qel::platform::fs::state_file_limit);
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(qel::platform::fs::write_file_atomic(path, text, false));

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(pa::load(path).addrs.empty()) << "a dial goes by the roster and discovery meanwhile";
  const auto changed = pa::update(path, kJ, addr(kJ));
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(changed);
  EXPECT_TRUE(qel::platform::fs::is_too_large(changed.error()));
  EXPECT_NE(said.find("STATE_FILE_TOO_LARGE: " + path.string() + " is larger than 4 MiB"), std::string::npos) << said;
  EXPECT_EQ(file_text(path), text);

  const auto damaged = qel::store::damaged_stores();
  const auto named = std::find_if(damaged.begin(), damaged.end(), [](const auto& d) { return d.store == "peer-addrs"; });
  ASSERT_NE(named, damaged.end());
  EXPECT_EQ(named->damage.rfind("address book unreadable at " + path.string() + ": ", 0), 0u) << named->damage;
  EXPECT_NE(named->fallback.find("roster addresses"), std::string::npos);
}

// A change that would take the book past its bound lets go of what a dial needs least,
// the suspect addresses first, then those the change left alone, keeps the change, and
// says so; the book stays within its bound.
TEST(PeerAddrBook, AChangePastTheBoundLetsGoOfWhatADialNeedsLeast) {
  qel::test::TempHome home;
  const auto path = pa::path();
  const std::string pad(480 << 10, 'x');
  qel::store::PeerAddrStore book;
  for (int i = 0; i < 8; ++i) book.addrs[key_of(i)] = addr(key_of(i), pad);
  book.suspect.insert(key_of(3));
  ASSERT_TRUE(pa::save(book, path));

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(pa::update(path, key_of(8), addr(key_of(8), pad)));
  ASSERT_TRUE(pa::update(path, key_of(9), addr(key_of(9), pad)));
  const std::string said = ::testing::internal::GetCapturedStderr();
  const auto after = pa::load(path);
  EXPECT_FALSE(after.addrs.contains(key_of(3))) << "the suspect address goes first";
  EXPECT_FALSE(after.addrs.contains(key_of(0))) << "then one the change left alone";
  for (int i : {1, 2, 4, 5, 6, 7, 8, 9}) EXPECT_TRUE(pa::find(after, key_of(i))) << i;
  EXPECT_LE(file_text(path).size(), qel::platform::fs::state_file_limit);
  EXPECT_NE(said.find("PEER_ADDRS_LET_GO: " + path.string() + " would pass its bound of 4 MiB; the addresses of 1 node "
                      "were let go"),
            std::string::npos)
      << said;
}
