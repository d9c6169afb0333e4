// The files an executable carries, kept as ordinary files beside it (or in the fallback
// directory) and opened from there, with the build's HTTP module as the bytes.
#include "platform/carried_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <link.h>
#include <pwd.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace qel::platform::carried {
namespace {

namespace fs = std::filesystem;

const fs::path kBuilt = fs::path(QEL_BINARY).parent_path() / "modules";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const std::string& module_bytes() {
  static const std::string b = slurp(kBuilt / "libqel_http.so");
  return b;
}

std::span<const unsigned char> as_bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The fallback directory the current test hands over.
fs::path g_fallback;
fs::path fallback() { return g_fallback; }

// The lines the loader logged.
std::vector<std::string> g_notes;
void note_into(std::string_view line) { g_notes.emplace_back(line); }

// The inode of the file mapped where the module's entry lies (/proc/self/maps): what
// the loader really took, whatever name it knows it by.
ino_t mapped_inode(void* h) {
  const void* entry = ::dlsym(h, "qel_http_module");
  if (!entry) return 0;
  const auto at = reinterpret_cast<std::uintptr_t>(entry);
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::string perms, offset, dev;
    unsigned long long inode = 0;
    in >> std::hex >> lo >> dash >> hi >> std::dec >> perms >> offset >> dev >> inode;
    if (in && lo <= at && at < hi) return static_cast<ino_t>(inode);
  }
  return 0;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The bytes of the file the loader took, read through the name it knows it by.
std::string loaded_bytes(void* h) {
  link_map* lm = nullptr;
  if (::dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return "<no link map>";
  return slurp(lm->l_name);
}

// The module's bytes with the last one changed: a section header the loader never reads.
std::string flipped_bytes() {
  std::string b = module_bytes();
  b.back() = static_cast<char>(b.back() ^ 0x5a);
  return b;
}

// Another local user, when the test runs as root and the system has one.
std::optional<std::pair<uid_t, gid_t>> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (!pw || pw->pw_uid == 0) return std::nullopt;
  return std::pair{pw->pw_uid, pw->pw_gid};
}

constexpr int kOverwrote = 1;
constexpr int kPlanted = 2;

// What another user manages against the module file `p`: a child that becomes `who`
// tries to write zeros over it and to put a file of its own beside it. -1 when the
// child could not become that user.
int other_user_writes(std::pair<uid_t, gid_t> who, const fs::path& p) {
  const std::string zeros(module_bytes().size(), '\0');
  const std::string target = p.string();
  const std::string planted = (p.parent_path() / "planted.so").string();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(who.second, who.second, who.second) != 0 ||
        ::setresuid(who.first, who.first, who.first) != 0)
      ::_exit(100);
    int got = 0;
    if (platform::Fd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)); fd) {
      std::size_t at = 0;
      while (at < zeros.size()) {
        const ssize_t n = ::write(fd.get(), zeros.data() + at, zeros.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      if (at == zeros.size()) got |= kOverwrote;
    }
    if (platform::Fd fd(::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)); fd) got |= kPlanted;
    ::_exit(got);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return -1;
  return WEXITSTATUS(status);
}

class CarriedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.made());
    ASSERT_FALSE(module_bytes().empty()) << "no module built in " << kBuilt;
    beside_ = dir_.path() / "bin";
    g_fallback = dir_.path() / "home" / "modules";
    fs::create_directories(beside_);
    files_ = {File{"libqel_http.so", "d1", as_bytes(module_bytes())},
              File{kGroupWatch, "d1", as_bytes(watch_)}};
    carry(files_, fallback, note_into);
    g_notes.clear();
  }
  void TearDown() override { carry({}, nullptr); }

  // A case afresh: the files placed beside the executable, none in the fallback, no
  // lines logged; the module's file (empty when placing failed).
  fs::path placed() {
    fs::remove_all(beside_);
    fs::remove_all(g_fallback.parent_path());
    fs::create_directories(beside_);
    const bool ok = place(beside_).has_value();
    g_notes.clear();
    return ok ? beside_ / "qel-modules" / "d1" / "libqel_http.so" : fs::path();
  }

  test::TempDir dir_{"qel-carried"};
  fs::path beside_;
  std::string watch_ = "#!/bin/sh\nexit 0\n";
  std::vector<File> files_;
};

// Written once into qel-modules/<digest>/ beside the executable, executable and whole,
// then found there; a file cut short is written again; and it opens as the module.
TEST_F(CarriedFiles, WrittenBesideOnceThenFoundAndOpened) {
  const fs::path want = beside_ / "qel-modules" / "d1" / "libqel_http.so";
  auto first = locate("libqel_http.so", beside_);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, want);
  EXPECT_EQ(slurp(want), module_bytes());
  struct stat st {};
  ASSERT_EQ(::stat(want.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  const auto written = fs::last_write_time(want);
  auto again = locate("libqel_http.so", beside_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, want);
  EXPECT_EQ(fs::last_write_time(want), written) << "found, not written again";

  fs::resize_file(want, 100);
  ASSERT_TRUE(locate("libqel_http.so", beside_));
  EXPECT_EQ(slurp(want), module_bytes());

  void* h = ::dlopen(want.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << ::dlerror();
  EXPECT_NE(::dlsym(h, "qel_http_module"), nullptr);
  EXPECT_FALSE(fs::exists(g_fallback));
}

// Where qel-modules/ beside the executable cannot be made, the fallback directory
// takes the file; where neither can, the error names both places.
TEST_F(CarriedFiles, FallbackThenAnErrorNamingBothPlaces) {
  std::ofstream(beside_ / "qel-modules") << "a file in the way\n";
  auto got = locate("libqel_http.so", beside_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, g_fallback / "d1" / "libqel_http.so");
  EXPECT_EQ(slurp(*got), module_bytes());

  fs::remove_all(g_fallback);
  std::ofstream(g_fallback) << "a file in the way\n";
  auto none = locate("libqel_http.so", beside_);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("create " + (beside_ / "qel-modules" / "d1").string() + ": "), std::string::npos)
      << none.error();
  EXPECT_NE(none.error().find("; create " + (g_fallback / "d1").string() + ": "), std::string::npos) << none.error();
}

// An executable that carries nothing finds modules/<name> beside itself, or says which
// path is missing.
TEST_F(CarriedFiles, UncarriedNameLooksInModulesBeside) {
  carry({}, nullptr);
  auto built = locate("libqel_http.so", kBuilt.parent_path());
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(*built, kBuilt / "libqel_http.so");
  auto missing = locate("libqel_none.so", beside_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (beside_ / "modules" / "libqel_none.so").string() + ": No such file or directory");
}

// place() writes every file and points qel-group-watch at this executable's watcher:
// over a link to another binary's, over another program, but not over the same bytes.
TEST_F(CarriedFiles, PlacePointsTheGroupWatcherAtItsOwn) {
  const fs::path link = beside_ / "qel-group-watch";
  const fs::path own = fs::path("qel-modules") / "d1" / "qel-group-watch";
  struct Case {
    const char* name;
    std::function<void()> lay;
    bool linked;
  };
  const std::vector<Case> cases = {
      {"nothing there", [] {}, true},
      {"another binary's watcher", [&] { fs::create_symlink("qel-modules/d0/qel-group-watch", link); }, true},
      {"another program", [&] { std::ofstream(link) << "#!/bin/sh\nexit 1\n"; }, true},
      {"the same bytes", [&] { std::ofstream(link) << watch_; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(beside_);
    fs::create_directories(beside_);
    c.lay();
    auto placed = place(beside_);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(slurp(beside_ / "qel-modules" / "d1" / "libqel_http.so"), module_bytes());
    EXPECT_EQ(slurp(beside_ / own), watch_);
    EXPECT_EQ(fs::is_symlink(link), c.linked);
    if (c.linked) {
      EXPECT_EQ(fs::read_symlink(link), own);
    }
    EXPECT_EQ(slurp(link), watch_);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(beside_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left.size(), 2u) << "no temporary left behind";
  }
}

// A module file that is not what the executable carries, or that others could change,
// is written again from the carried bytes, logged once, and only then loaded; a sound
// one is loaded as it is.
TEST_F(CarriedFiles, ASpoiledModuleFileIsWrittenAgainThenLoaded) {
  const std::string flipped = flipped_bytes();
  const fs::path elsewhere = dir_.path() / "elsewhere.so";
  const std::string differs = "does not hold the bytes its digest d1 names";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string doubt;  // empty: left as it is
  };
  std::vector<Case> cases = {
      {"as placed", [](const fs::path&) {}, ""},
      {"zeros of the same size",
       [](const fs::path& p) {
         std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(module_bytes().size(), '\0');
       },
       differs},
      {"one byte changed in place",
       [&](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << flipped; }, differs},
      {"another file renamed over it",
       [&](const fs::path& p) {
         std::ofstream(p.parent_path() / "swap", std::ios::binary) << flipped;
         fs::rename(p.parent_path() / "swap", p);
       },
       differs},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 100); }, differs},
      {"a symbolic link, even to the same bytes",
       [&](const fs::path& p) {
         std::ofstream(elsewhere, std::ios::binary) << module_bytes();
         fs::remove(p);
         fs::create_symlink(elsewhere, p);
       },
       "is a symbolic link"},
      {"a FIFO",
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0755), 0) << std::strerror(errno);
       },
       "is not a regular file"},
      {"writable by its group", [](const fs::path& p) { fs::permissions(p, fs::perms(0775)); },
       "can be written by others"},
      {"writable by others", [](const fs::path& p) { fs::permissions(p, fs::perms(0757)); },
       "can be written by others"},
  };
  if (const auto other = other_user())
    cases.push_back({"owned by another user",
                     [other](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), other->first, other->second), 0); },
                     "belongs to uid " + std::to_string(other->first)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = placed();
    ASSERT_FALSE(p.empty());
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    c.spoil(p);
    auto h = open_module("libqel_http.so", beside_);
    ASSERT_TRUE(h) << h.error();
    struct stat after {};
    ASSERT_EQ(::lstat(p.c_str(), &after), 0);
    EXPECT_EQ(mapped_inode(*h), after.st_ino) << "the file now in place is the one loaded";
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    EXPECT_EQ(after.st_uid, ::geteuid());
    EXPECT_TRUE(slurp(p) == module_bytes());
    if (c.doubt.empty()) {
      EXPECT_EQ(after.st_ino, before.st_ino) << "a sound file is kept";
      EXPECT_EQ(g_notes, std::vector<std::string>{});
    } else {
      EXPECT_EQ(g_notes, std::vector<std::string>{"CARRIED_FILE_REPAIRED: " + p.string() + " " + c.doubt +
                                                  ": written again from the executable's bytes"});
    }
  }
}

// The group watcher is held to its carried bytes as a module is: a program of the
// same size put in its place (or one others could change) is written again, logged,
// and only the descriptor of the file so checked is handed out to be run.
TEST_F(CarriedFiles, TheGroupWatcherIsHeldToItsBytes) {
  std::string other = watch_;
  other.replace(other.find("exit 0"), 6, "exit 1");
  ASSERT_EQ(other.size(), watch_.size());
  const fs::path p = beside_ / "qel-modules" / "d1" / "qel-group-watch";
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string doubt;  // empty: left as it is
  };
  const std::vector<Case> cases = {
      {"as placed", [] {}, ""},
      {"another program of the same size",
       [&] { std::ofstream(p, std::ios::binary | std::ios::trunc) << other; },
       "does not hold the bytes its digest d1 names"},
      {"writable by others", [&] { fs::permissions(p, fs::perms(0757)); }, "can be written by others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(placed().empty());
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    c.spoil();
    auto fd = open_program(kGroupWatch, beside_);
    ASSERT_TRUE(fd) << fd.error();
    EXPECT_EQ(slurp("/proc/self/fd/" + std::to_string(fd->get())), watch_);
    struct stat held {}, now {};
    ASSERT_EQ(::fstat(fd->get(), &held), 0);
    ASSERT_EQ(::stat(p.c_str(), &now), 0);
    EXPECT_EQ(held.st_ino, now.st_ino) << "the file now in place is the one handed out";
    EXPECT_EQ(now.st_mode & 07777, 0755u);
    EXPECT_EQ(slurp(p), watch_);
    if (c.doubt.empty()) {
      EXPECT_EQ(now.st_ino, before.st_ino) << "a sound file is kept";
      EXPECT_EQ(g_notes, std::vector<std::string>{});
    } else {
      EXPECT_EQ(g_notes, std::vector<std::string>{"CARRIED_FILE_REPAIRED: " + p.string() + " " + c.doubt +
                                                  ": written again from the executable's bytes"});
    }
  }
  // What carries nothing (a test) runs the watcher built beside it, as it is.
  carry({}, nullptr);
  std::ofstream(beside_ / "qel-group-watch") << other;
  auto built = open_program(kGroupWatch, beside_);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(slurp("/proc/self/fd/" + std::to_string(built->get())), other);
}

// A folder of carried files that others can write is made private again, with a line
// for each, before anything in it is opened; the files are then loaded as ever. Folders
// are made without a group's write whatever the umask.
TEST_F(CarriedFiles, AFolderOthersCanWriteIsMadePrivateAgain) {
  const fs::path p = placed();
  ASSERT_FALSE(p.empty());
  const fs::path store = beside_ / "qel-modules", digest = p.parent_path();
  for (const fs::path& d : {store, digest}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  for (mode_t mode : {mode_t{0777}, mode_t{0775}, mode_t{01777}}) {
    SCOPED_TRACE(mode);
    g_notes.clear();
    ASSERT_EQ(::chmod(store.c_str(), mode), 0);
    ASSERT_EQ(::chmod(digest.c_str(), mode), 0);
    auto h = open_module("libqel_http.so", beside_);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(mapped_inode(*h), inode_of(p));
    char kept[16];
    std::snprintf(kept, sizeof kept, "%04o", static_cast<unsigned>(mode & ~mode_t{022}));
    const std::string repaired = " could be written by others: no one but its owner can write it now (mode " +
                                 std::string(kept) + ")";
    EXPECT_EQ(g_notes, (std::vector<std::string>{"CARRIED_DIR_REPAIRED: " + store.string() + repaired,
                                                 "CARRIED_DIR_REPAIRED: " + digest.string() + repaired}));
    for (const fs::path& d : {store, digest}) {
      struct stat st {};
      ASSERT_EQ(::stat(d.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode & ~mode_t{022}) << d;
    }
  }
  // Placed again under a lax umask, the folders are still no one else's to write.
  const mode_t old = ::umask(0);
  const fs::path again = placed();
  ::umask(old);
  ASSERT_FALSE(again.empty());
  for (const fs::path& d : {store, digest}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
}

// Another local user can change neither a placed module file nor its folder. One left
// writable by others, which that user did overwrite, is written again before it is
// loaded, and that user can write it no more.
TEST_F(CarriedFiles, AnotherUsersWriteNeverReachesTheLoader) {
  const auto other = other_user();
  if (!other) GTEST_SKIP() << "needs root and a user named nobody";
  // The other user reaches the files, so that their modes alone decide.
  fs::permissions(dir_.path(), fs::perms(0755));
  struct Case {
    const char* name;
    mode_t mode;
    bool overwrites;
  };
  const std::vector<Case> cases = {{"as placed", 0755, false}, {"left writable by others", 0757, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = placed();
    ASSERT_FALSE(p.empty());
    for (const fs::path& d : {beside_, beside_ / "qel-modules", p.parent_path()}) fs::permissions(d, fs::perms(0755));
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    const int first = other_user_writes(*other, p);
    ASSERT_GE(first, 0) << "the child could not become uid " << other->first;
    EXPECT_EQ((first & kOverwrote) != 0, c.overwrites);
    EXPECT_EQ(first & kPlanted, 0) << "the folder takes no file of another user";

    auto h = open_module("libqel_http.so", beside_);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(mapped_inode(*h), inode_of(p));
    EXPECT_EQ(g_notes.size(), c.overwrites ? 1u : 0u);
    EXPECT_EQ(other_user_writes(*other, p) & kOverwrote, 0) << "the file loaded can be written by its owner alone";
    EXPECT_TRUE(slurp(p) == module_bytes());
  }
}

// A place whose file system runs no code gives way to the next; with none left, the
// error says so of each. The noexec mounts live in one thread's own mount namespace.
TEST_F(CarriedFiles, APlaceThatRunsNoCodeGivesWayToTheNext) {
  const fs::path beside_file = beside_ / "qel-modules" / "d1" / "libqel_http.so";
  const fs::path home_file = g_fallback / "d1" / "libqel_http.so";
  const std::string runs_none = ": its file system does not let code run from it (noexec)";
  struct Case {
    const char* name;
    std::vector<fs::path> noexec;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"beside the executable", {beside_ / "qel-modules"}, true},
      {"beside it and in the state home", {beside_ / "qel-modules", g_fallback}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(beside_);
    fs::remove_all(g_fallback.parent_path());
    fs::create_directories(beside_);
    std::string skip;
    qel::Result<void*, std::string> got = std::unexpected(std::string("not run"));
    std::thread([&] {
      if (::unshare(CLONE_NEWNS) != 0) {
        skip = std::string("a mount namespace: ") + std::strerror(errno);
        return;
      }
      // Nothing mounted here reaches the rest of the system.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        skip = std::string("private mounts: ") + std::strerror(errno);
        return;
      }
      for (const auto& d : c.noexec) {
        fs::create_directories(d);
        if (::mount("tmpfs", d.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
          skip = "a noexec mount on " + d.string() + ": " + std::strerror(errno);
          return;
        }
      }
      got = open_module("libqel_http.so", beside_);
    }).join();
    if (!skip.empty()) GTEST_SKIP() << skip;
    if (c.loads) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(mapped_inode(*got), inode_of(home_file));
      EXPECT_TRUE(slurp(home_file) == module_bytes());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), beside_file.string() + runs_none + "; " + home_file.string() + runs_none);
    }
  }
}

// A folder others can write that cannot be made private (here on a read-only mount in
// one thread's own mount namespace) is refused with a line, and the next place serves.
TEST_F(CarriedFiles, AFolderThatCannotBeMadePrivateIsRefused) {
  const fs::path store = beside_ / "qel-modules";
  const fs::path home_file = g_fallback / "d1" / "libqel_http.so";
  fs::create_directories(store);
  std::string skip;
  qel::Result<void*, std::string> got = std::unexpected(std::string("not run"));
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = std::string("a mount namespace: ") + std::strerror(errno);
      return;
    }
    if (::mount("tmpfs", store.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0777") != 0 ||
        ::mount(nullptr, store.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
      skip = "a read-only mount on " + store.string() + ": " + std::strerror(errno);
      return;
    }
    got = open_module("libqel_http.so", beside_);
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(mapped_inode(*got), inode_of(home_file));
  EXPECT_EQ(g_notes, std::vector<std::string>{"CARRIED_DIR_REFUSED: " + store.string() +
                                              " can be written by others and could not be made private: "
                                              "Read-only file system (os error 30)"});
}

// A file put in the module's place the moment the module's file is opened (while it is
// being checked) is never what is loaded: what runs is what was read.
TEST_F(CarriedFiles, AFileSwappedInWhileCheckedIsNeverLoaded) {
  const fs::path p = placed();
  ASSERT_FALSE(p.empty());
  const fs::path tampered = p.parent_path() / "tampered.so";
  {
    std::ofstream(tampered, std::ios::binary) << flipped_bytes();
  }
  const ino_t tampered_ino = inode_of(tampered);
  ASSERT_NE(tampered_ino, 0u);
  platform::Fd watch(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(watch) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(watch.get(), p.parent_path().c_str(), IN_OPEN), 0) << std::strerror(errno);
  platform::Fd wake(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(wake) << std::strerror(errno);
  std::atomic<int> swaps{0};
  // A hard link renamed over the name: the tampered file is in its place at once.
  auto swap_in = [&](int i) {
    const fs::path tmp = p.parent_path() / ("swap." + std::to_string(i));
    std::error_code ec;
    fs::create_hard_link(tampered, tmp, ec);
    if (!ec) fs::rename(tmp, p, ec);
    if (!ec) ++swaps;
    fs::remove(tmp, ec);
  };
  swap_in(0);
  ASSERT_EQ(swaps.load(), 1);
  const std::string name = p.filename().string();
  std::thread swapper([&] {
    alignas(inotify_event) char buf[8192];
    for (int i = 1;; ++i) {
      pollfd fds[2] = {{watch.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(watch.get(), buf, sizeof buf);
      if (n <= 0) return;
      bool opened = false;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if (e->len > 0 && name == e->name) opened = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
      if (opened && inode_of(p) != tampered_ino) swap_in(i);
    }
  });
  std::vector<qel::Result<void*, std::string>> got;
  // Loads go on until the swapper has answered one of their opens: on a busy machine it
  // may not run at all during the first few.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int round = 0; round < 5 || (swaps.load() < 2 && std::chrono::steady_clock::now() < until); ++round)
    got.push_back(open_module("libqel_http.so", beside_));
  const std::uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
  swapper.join();
  EXPECT_GT(swaps.load(), 1) << "files were swapped in while the loader worked";
  for (const auto& h : got) {
    ASSERT_TRUE(h) << h.error();
    EXPECT_NE(mapped_inode(*h), tampered_ino);
    EXPECT_TRUE(loaded_bytes(*h) == module_bytes());
  }
  EXPECT_FALSE(g_notes.empty()) << "the file swapped in was seen";
}

}  // namespace
}  // namespace qel::platform::carried
