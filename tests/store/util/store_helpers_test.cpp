/*
 * Checks the store's small helpers, from path and label text to worker numbering, the commune
 * intent file, the probe of a perch tree and the store lock. The text helpers run through tables
 * of inputs and wanted results. The tests that touch files each work in a temporary directory of
 * their own, placing content with put and reading the raw bytes back with slurp. The worker
 * numbering takes no path, so its temporary home has to live as long as the calls do. Two tests
 * also start threads and read the results only after joining them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/context/commune_intent.hpp"
#include "store/context/helper_paths.hpp"
#include "store/git/git.hpp"
#include "store/perch/perch_gc.hpp"
#include "store/iolog/sessions_log.hpp"
#include "store/util/store_helpers.hpp"
#include "store/util/store_lock.hpp"
#include "store/perch/worker_seq.hpp"
#include "store/identity/machine_id.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace qel::store;
namespace fs = std::filesystem;
using qel::test::put;
using qel::test::slurp;

TEST(StoreHelpers, PathContainmentIgnoresCaseAndSeparators) {
  struct Case {
    std::string p, root;
    bool within;
  };
  // A root matches only at a separator: C:\Work\Repository shares the text of C:\Work\Repo but
  // lies outside it. Letter case is ignored beyond ASCII as well, as Ä and ä show. A root that is
  // empty or only slashes contains nothing, not even the empty path.
  const Case cases[] = {
      {"C:\\Work\\Repo\\", "c:/work/repo", true},
      {"C:\\Work\\Repo\\src", "C:\\Work\\Repo", true},
      {"C:\\Work\\Repository", "C:\\Work\\Repo", false},
      {"/srv/ÄRGER/x", "/srv/ärger", true},
      {"/anything", "", false},
      {"/anything", "///", false},
      {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_within(c.p, c.root), c.within) << c.p << " in " << c.root;
  EXPECT_EQ(normalize_slashes("C:\\A\\B\\\\"), "c:/a/b");
}

TEST(StoreHelpers, MachineLabel) {
  qel::test::EnvGuard env{"COMPUTERNAME"};
  env.set("COMPUTERNAME", "  build-7 \t");
  EXPECT_EQ(identity::machine_label_from_env(), "build-7");
  EXPECT_EQ(identity::machine_label(std::string_view("  mine ")), "mine");
  // A given label that is blank after trimming counts as none, so the environment's value is used.
  EXPECT_EQ(identity::machine_label(std::string_view("   ")), "build-7");
  EXPECT_EQ(identity::machine_label(std::nullopt), "build-7");
  env.set("COMPUTERNAME", "   ");
  // Blank: this platform falls back to the host name, never to the blanks.
  EXPECT_NE(identity::machine_label_from_env(), std::optional<std::string>("   "));
}

TEST(StoreHelpers, ExtractsAbsoluteLookingPaths) {
  struct Case {
    const char* text;
    std::size_t max;
    std::vector<std::string> want;
  } cases[] = {
      {"see (C:/a/b.txt). and `/tmp/x`, then ~/y...", 5, {"C:/a/b.txt", "/tmp/x", "~/y"}},
      {"d:\\x C:\\ ~/ /x ~ / rel/x", 5, {"d:\\x", "~/", "/x"}},
      {"/a /b /a\u00a0/c\u3000/d", 5, {"/a", "/b", "/c", "/d"}},  // no-break and ideographic spaces split
      {"/a /b /c /d", 2, {"/a", "/b"}},
      {"\"'/q'\".", 5, {"/q"}},
  };
  for (const auto& c : cases) EXPECT_EQ(helperline::extract_paths(c.text, c.max), c.want) << c.text;
}

TEST(StoreHelpers, TextHelpers) {
  // Only the ends are trimmed: the brackets and comma inside b(c),d.txt stay because they may
  // belong to the name.
  EXPECT_EQ(helperline::trim_path_punctuation("(`/a/b(c),d.txt`),"), "/a/b(c),d.txt");
  EXPECT_EQ(helperline::trim_path_punctuation("\"'<>;"), "");
  EXPECT_EQ(helperline::trim_path_punctuation("plain"), "plain");

  using P = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(git::split_ref_line("main abc123"), P({"main", "abc123"}));
  // The split is at the last run of blanks, so a name may contain blanks itself and keeps its
  // double space. The outer blanks go first, which leaves " main" and "main " with one word and no
  // result.
  EXPECT_EQ(git::split_ref_line("  odd name  with blanks   def  "), P({"odd name  with blanks", "def"}));
  EXPECT_EQ(git::split_ref_line("nospace"), P());
  EXPECT_EQ(git::split_ref_line(" main"), P());
  EXPECT_EQ(git::split_ref_line("main "), P());

  SessionEntry e{"t", "s", SessionTrigger::Clear, std::nullopt, std::nullopt, std::nullopt};
  // Optional fields without a value are left out of the line, not written as null.
  EXPECT_EQ(sessions_log::entry_text(e), R"({"ts":"t","session_id":"s","trigger":"clear"})");
  e.cwd = "/w";
  e.ordinal = 3;
  e.adapter = "x";
  EXPECT_EQ(sessions_log::entry_text(e),
            R"({"ts":"t","session_id":"s","trigger":"clear","cwd":"/w","ordinal":3,"adapter":"x"})");
}

TEST(StoreHelpers, DirHasEntry) {
  qel::test::TempDir d{"qel-dhe"};
  EXPECT_FALSE(dir_has_entry(d.path() / "missing"));
  put(d.path() / "file", "x");
  // A plain file answers false like a missing path, so callers get no error to handle.
  EXPECT_FALSE(dir_has_entry(d.path() / "file"));
  fs::create_directories(d.path() / "empty");
  EXPECT_FALSE(dir_has_entry(d.path() / "empty"));
  fs::create_directories(d.path() / "one" / "sub");
  // The only entry is a subdirectory that is itself empty, and it still counts.
  EXPECT_TRUE(dir_has_entry(d.path() / "one"));
}

TEST(WorkerSeq, NumbersWorkersUnderTheLock) {
  qel::test::TempHome home;
  EXPECT_EQ(perch::next_worker_seq("alpha").value(), "alpha-w1");
  EXPECT_EQ(perch::next_worker_seq("alpha").value(), "alpha-w2");
  const auto seq = home.path() / "vunery" / "alpha" / "nested" / ".wseq";
  // The file holds the last number given out, so the next call adds one to it.
  EXPECT_EQ(slurp(seq), "2");
  fs::remove(seq);
  // A missing file restarts the numbering at 1, and so does text that is not a number.
  EXPECT_EQ(perch::next_worker_seq("alpha").value(), "alpha-w1");
  put(seq, "many");
  EXPECT_EQ(perch::next_worker_seq("alpha").value(), "alpha-w1");
  put(seq, " +41\n");
  EXPECT_EQ(perch::next_worker_seq("alpha").value(), "alpha-w42");
  // This is the largest 64-bit unsigned value; the count stays there instead of wrapping to 0.
  put(seq, "18446744073709551615");
  EXPECT_EQ(perch::next_worker_seq("alpha").value(), "alpha-w18446744073709551615");
  // Perches live under vunery, so this name would lead to home/beta; it is refused before anything
  // is created there.
  EXPECT_FALSE(perch::next_worker_seq("../beta"));
  EXPECT_FALSE(fs::exists(home.path() / "beta"));

  // Callers at once never share a number.
  std::vector<std::vector<std::string>> got(4);
  {
    // The jthreads join at the end of this block, so `got` is complete when it is read below. Each
    // thread appends to its own vector, which needs no lock.
    std::vector<std::jthread> callers;
    for (auto& names : got)
      callers.emplace_back([&names] {
        for (int i = 0; i < 10; ++i) names.push_back(perch::next_worker_seq("gamma").value_or("failed"));
      });
  }
  std::set<std::string> all;
  for (const auto& names : got) all.insert(names.begin(), names.end());
  EXPECT_EQ(all.size(), 40u);
  // Four callers times ten make 40. One "failed" beside 39 numbers would also give 40 different
  // names, but then the count would stop at w39.
  EXPECT_TRUE(all.count("gamma-w40"));
}

TEST(CommuneIntentFile, WrittenReadAndCleared) {
  qel::test::TempDir d{"qel-ci"};
  const auto ep = d.path() / "vunery" / "a";
  EXPECT_EQ(commune_intent::read(ep), std::nullopt);
  const CommuneIntent rec{"echo", 1700000000000, 90};
  ASSERT_TRUE(commune_intent::write(ep, rec));
  EXPECT_EQ(slurp(ep / "commune-intent.json"),
            "{\n  \"trigger\": \"echo\",\n  \"started_ms\": 1700000000000,\n  \"budget_secs\": 90\n}");
  EXPECT_EQ(commune_intent::read(ep), rec);
  put(ep / "commune-intent.json", R"({"other":1,"trigger":"t","started_ms":1,"budget_secs":2})");
  EXPECT_EQ(commune_intent::read(ep), (CommuneIntent{"t", 1, 2}));
  put(ep / "commune-intent.json", R"({"trigger":"t","started_ms":1})");
  // A record that does not parse reads as none; parse_commune_intent gives the reason.
  EXPECT_EQ(commune_intent::read(ep), std::nullopt);
  EXPECT_EQ(parse_commune_intent(R"({"trigger":"t","started_ms":1})").error().message.substr(0, 28),
            "missing field `budget_secs`");
  commune_intent::clear(ep);
  commune_intent::clear(ep);  // already gone: nothing to say
  EXPECT_FALSE(fs::exists(ep / "commune-intent.json"));
  // A plain file stands where the write needs a directory.
  put(d.path() / "blocked", "file");
  EXPECT_FALSE(commune_intent::write(d.path() / "blocked" / "a", rec));  // callers drop it
}

TEST(ProbeTree, WalkTable) {
  qel::test::TempDir d{"qel-probe"};
  auto entries_of = [&](const fs::path& dir) {
    std::vector<perchgc::DirEntry> v;
    for (const auto& e : fs::directory_iterator(dir))
      v.push_back({e.path(), e.is_directory() && !e.is_symlink(), e.is_symlink()});
    return v;
  };
  using T = perchgc::TreeProbe;
  struct Case {
    std::string name;
    std::vector<std::string> files, dirs;
    T want;
  };
  // Names match by exact case. The walk does not enter directories named nested or shells, so the
  // records in them are not seen.
  const Case cases[] = {
      {"rec", {"info.json"}, {}, T::RecordFound},
      {"spool", {"spool.db", "spool.db-wal"}, {}, T::SpoolSeen},
      {"notes", {"notes.txt"}, {}, T::Nothing},
      {"upper", {"INFO.JSON"}, {}, T::Nothing},
      {"dirrec", {"info.json/spool.db"}, {}, T::SpoolSeen},  // a directory named info.json is entered
      {"hidden", {"nested/x/info.json", "shells/s/spool.db", "a.txt"}, {}, T::Nothing},
  };
  for (const auto& c : cases) {
    const auto root = d.path() / c.name;
    fs::create_directories(root);
    for (const auto& f : c.files) put(root / f, "");
    EXPECT_EQ(perchgc::probe_tree(entries_of(root)), c.want) << c.name;
  }
  EXPECT_EQ(perchgc::probe_tree({}), T::Nothing);
  const auto link = d.path() / "link";
  put(link / "notes.txt", "");
  // A directory named nested is passed over, but a link of that name is still reported.
  fs::create_directory_symlink(d.path(), link / "nested");
  EXPECT_EQ(perchgc::probe_tree(entries_of(link)), T::ReparsePoint);
  // The entry claims a directory that does not exist, so listing it fails.
  EXPECT_EQ(perchgc::probe_tree({{d.path() / "gone", true, false}}), T::UnreadableDir);

  perchgc::GcReport run;
  for (auto v : {perchgc::Verdict::ResidueEmpty, perchgc::Verdict::ResidueEmpty, perchgc::Verdict::ResidueReapable,
                 perchgc::Verdict::ResidueEmpty})
    run.rows.push_back({"/x", "x", 0, false, v});
  EXPECT_EQ(perchgc::count_with_verdict(run, perchgc::Verdict::ResidueEmpty), 3u);
  EXPECT_EQ(perchgc::count_with_verdict(run, perchgc::Verdict::OccupiedRecord), 0u);
  EXPECT_EQ(perchgc::count_with_verdict(perchgc::GcReport{}, perchgc::Verdict::ResidueEmpty), 0u);
}

// Many writers of one store in turn, each slow to sync (a busy disk), keep its lock busy
// for longer than one wait's bound: a waiter waits them out, as long as the store keeps
// changing, and gives up only on a holder that keeps the lock without writing.
TEST(StoreLock, AWaiterOutlastsWritersInTurnButNotAHolderThatKeepsIt) {
  qel::test::TempDir dir{"qel-slk"};
  const fs::path store = dir.path() / "counter.json";
  qel::test::put(store, "0");
  using namespace std::chrono_literals;
  auto held = lock_for_update(store, 1s);
  ASSERT_TRUE(held);
  std::optional<bool> got;
  // Only the outcome is kept, not the lock, and `got` is read after the join.
  std::thread waiter([&] { got = lock_for_update(store, 1500ms).has_value(); });
  // Other holders, one after another, each writing the store: four times the bound.
  for (int i = 1; i <= 60; ++i) {
    // Each write comes well within the waiter's 1500 ms. Sixty steps of 100 ms make 6 seconds,
    // during which `held` is never released.
    std::this_thread::sleep_for(100ms);
    qel::test::put(store, std::to_string(i));
  }
  held->release();
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got) << "the waiter gave up while the store kept changing";

  // A holder that keeps the lock and writes nothing is given up on after the bound.
  auto kept = lock_for_update(store, 1s);
  ASSERT_TRUE(kept);
  // The lock is not reentrant: the same thread asking again waits its 300 ms and is refused.
  auto refused = lock_for_update(store, 300ms);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(qel::platform::IoKind::TimedOut)) << refused.error().text;
}

}  // namespace
