// The puller's intake of a bundle as it streams in, against real git: a whole bundle
// lands as refs/qel-sync/<branch>; a pack git cannot take, a git that dies halfway, a
// stream cut short or a history that is not whole here each fail with git's reason and
// leave the repository exactly as it was.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "brain/sync/sync.hpp"
#include "store/git/git.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
namespace sy = qel::brain::sync;
namespace git = qel::store::git;
using qel::platform::IoKind;

constexpr std::size_t piece = 16 * 1024;

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Every file under `repo` with its size, and every ref: what "as it was" compares.
std::string state_of(const fs::path& repo) {
  std::string out;
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(repo))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), repo).string() + " " + std::to_string(e.file_size()));
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out += f + "\n";
  auto refs = git::run_checked({"-C", repo.string(), "for-each-ref"});
  return out + (refs ? refs->out : refs.error().text);
}

// The pids of this process's children named git.
std::vector<pid_t> git_children() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile reads as empty.
    const std::string stat = qel::test::slurp(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.substr(stat.find('(') + 1, close - stat.find('(') - 1) != "git") continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

class Intake : public ::testing::Test {
 protected:
  // B's repository: main with two commits of incompressible files, so that the pack
  // comes in many pieces; the whole bundle and one cut at the first commit.
  void SetUp() override {
    const auto wt = dir_.path() / "wt";
    ASSERT_TRUE(git::ensure_bare_repo(there_));
    ASSERT_TRUE(git::ensure_worktree(there_, "main", wt));
    qel::test::put(wt / "a.bin", noise(200 * 1024, 1));
    ASSERT_TRUE(git::commit_paths(there_, wt, {}, "first").value());
    first_ = *git::branch_head(there_, "main").value();
    qel::test::put(wt / "b.bin", noise(200 * 1024, 2));
    ASSERT_TRUE(git::commit_paths(there_, wt, {}, "second").value());
    head_ = *git::branch_head(there_, "main").value();
    whole_ = bundle({"main"});
    cut_ = bundle({"^" + first_, "main"});
    ASSERT_TRUE(git::ensure_bare_repo(here_));
  }

  std::string bundle(std::vector<std::string> revs) {
    const auto file = dir_.path() / "b.bundle";
    std::vector<std::string> args{"-C", there_.string(), "bundle", "create", file.string()};
    args.insert(args.end(), revs.begin(), revs.end());
    auto r = git::run_checked(args);
    EXPECT_TRUE(r) << r.error().text;
    return qel::test::slurp(file);
  }

  // `bytes` in pieces (from the third on said to be one byte further along with
  // `gap`), then finish at `total`; the first failure, if any.
  qel::Result<std::map<std::string, std::string>, qel::platform::IoError> run(
      sy::BundleIntake& in, const std::string& bytes, std::uint64_t total, const std::function<void(std::size_t)>& at = {},
      bool gap = false) {
    for (std::size_t at_byte = 0; at_byte < bytes.size(); at_byte += piece) {
      if (at) at(at_byte);
      const std::uint64_t said = at_byte + (gap && at_byte >= 2 * piece ? 1 : 0);
      auto r = in.accept(said, std::string_view(bytes).substr(at_byte, piece));
      if (!r) return std::unexpected(r.error());
    }
    return in.finish(total);
  }

  qel::test::TempDir dir_{"qel-intake"};
  const fs::path there_ = dir_.path() / "there.git", here_ = dir_.path() / "here.git";
  const fs::path work_ = dir_.path() / "scratch" / "recv-pull-1.objects";
  std::string first_, head_, whole_, cut_;
};

TEST_F(Intake, AWholeBundleLandsAsTheSyncRefsAndLeavesNoScratch) {
  ASSERT_GT(whole_.size(), 4 * piece);
  sy::BundleIntake in(here_, work_);
  auto got = run(in, whole_, whole_.size());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"main", head_}}));
  EXPECT_EQ(git::stdout_text(*git::run_checked({"-C", here_.string(), "rev-parse", "refs/qel-sync/main"})), head_);
  EXPECT_TRUE(git::run_checked({"-C", here_.string(), "fsck", "--no-dangling"})) << "every object is there";
  EXPECT_FALSE(fs::exists(work_));

  // Cut at a commit the repository now has, the next bundle lands the same way.
  sy::BundleIntake next(here_, work_);
  auto again = run(next, cut_, cut_.size());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(again->at("main"), head_);
}

TEST_F(Intake, AFailureMidStreamGivesGitsReasonAndLeavesTheRepositoryAsItWas) {
  const auto before = state_of(here_);
  std::string corrupt = whole_;
  for (std::size_t i = corrupt.size() / 2; i < corrupt.size() / 2 + 64; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
  const std::string index_pack = "git -C " + here_.string() + " index-pack --fix-thin --stdin ";
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t total;
    bool kill_git_halfway;
    bool gap;
    std::string error_start;  // the failure begins so
    std::string error_has;    // and says this
  } cases[] = {
      {"a pack git cannot read", corrupt, corrupt.size(), false, false, index_pack + "failed (exit Some(128)): ",
       "fatal: "},
      {"git killed halfway", whole_, whole_.size(), true, false, index_pack + "was killed by signal 9", ""},
      {"the pack ends early", whole_.substr(0, whole_.size() / 2), whole_.size() / 2, false, false,
       index_pack + "failed (exit Some(128)): ", "early EOF"},
      {"history this repository lacks", cut_, cut_.size(), false, false, "bundle history incomplete: git -C ", first_},
      {"not a bundle", "PACK\n\n" + noise(3 * piece, 3), 3 * piece + 6, false, false,
       "not a git bundle: it begins \"PACK\"", ""},
      {"fewer bytes than the total", whole_.substr(0, 3 * piece), whole_.size(), false, false,
       "bundle incomplete: 49152 of " + std::to_string(whole_.size()) + " bytes", ""},
      {"a piece out of place", whole_, whole_.size(), false, true, "bundle incomplete: chunk at offset 32769 after 32768 bytes",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pid_t> killed;
    auto halfway = [&](std::size_t at) {
      if (!c.kill_git_halfway || at < c.bytes.size() / 2 || !killed.empty()) return;
      killed = git_children();
      for (pid_t p : killed) ::kill(p, SIGKILL);
    };
    {
      sy::BundleIntake in(here_, work_);
      auto got = run(in, c.bytes, c.total, halfway, c.gap);
      ASSERT_FALSE(got) << "it took it";
      EXPECT_TRUE(got.error().text.starts_with(c.error_start)) << got.error().text;
      EXPECT_NE(got.error().text.find(c.error_has), std::string::npos) << got.error().text;
      EXPECT_FALSE(fs::exists(work_)) << "its objects are gone";
      EXPECT_TRUE(git_children().empty()) << "no git is left running";
    }
    if (c.kill_git_halfway) {
      EXPECT_EQ(killed.size(), 1u);
    }
    EXPECT_EQ(state_of(here_), before);
  }
}

}  // namespace
