/*
 * Exercises the file helpers and locks against real temporary directories and the running kernel.
 * The atomic-write tests follow content into a temporary file and through its rename, with a hook
 * that records rename attempts or makes them fail; directory listings then show whether a
 * temporary was left. The lock tests need a second process, so they fork and use pipes or a helper
 * to make sure a lock is held before the parent looks. Limits and endless loops are kept in
 * children, so that they don't reach later tests.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/flock.hpp"
#include "platform/fs/fs.hpp"
#include "support/lock_holder.hpp"
#include "support/temp_home.hpp"

using namespace qel::platform;
namespace sfs = std::filesystem;

namespace {

using qel::test::TempDir;

// Sorted because directory iteration has no fixed order, so a result can be compared with a
// literal list. A leftover temporary shows up here as an extra name.
std::vector<std::string> names_in(const sfs::path& dir) {
  std::vector<std::string> v;
  for (auto& e : sfs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// A rename hook in force from set() to the end of the guard's scope.
struct HookGuard {
  // Empty until set(), so a test can first write a file with ordinary renames and only then begin
  // to interfere.
  std::optional<fs::ReplaceFaultsScope> scope;
  // The hook gets the temporary's path, the target's path and the attempt number, counted from 1.
  // Returning 0 lets the rename go ahead; any other value is the errno the attempt fails with.
  void set(std::function<int(const sfs::path&, const sfs::path&, int)> hook) {
    scope.emplace(fs::ReplaceFaults{std::move(hook)});
  }
};

}  // namespace

TEST(AtomicWrite, CreatesAndReplacesTargetInBothFlavours) {
  TempDir d;
  auto target = d.path() / "info.json";
  ASSERT_TRUE(fs::write_file_atomic(target, "first", false));
  EXPECT_EQ(*fs::read_file(target), "first");
  ASSERT_TRUE(fs::write_file_atomic(target, "second", true));
  EXPECT_EQ(*fs::read_file(target), "second");
  ASSERT_TRUE(fs::write_file_atomic(target, "", true));
  EXPECT_EQ(*fs::read_file(target), "");
  // One name after three writes: each temporary became the target, and none stayed beside it.
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"info.json"});
}

TEST(AtomicWrite, MissingDirectoryFailsNotFoundAndCreatesNothing) {
  TempDir d;
  auto r = fs::write_file_atomic(d.path() / "nope" / "x.json", "x", true);
  ASSERT_FALSE(r);
  // The missing parent is reported, not made: os error 2 is ENOENT, and the listing below stays
  // empty.
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
  EXPECT_EQ(r.error().text, "No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(d.path()).empty());
}

TEST(AtomicWrite, TemporaryNamesCarryPidAndOneProcessWideCounter) {
  TempDir d;
  HookGuard g;
  std::vector<std::string> seen;
  g.set([&](const sfs::path& from, const sfs::path&, int) {
    seen.push_back(from.filename().string());
    // The temporary must share the target's directory, because rename cannot cross file systems.
    EXPECT_EQ(from.parent_path(), d.path());
    return 0;
  });
  ASSERT_TRUE(fs::write_file_atomic(d.path() / "info.json", "a", false));
  ASSERT_TRUE(fs::write_file_atomic(d.path() / "info.json", "b", true));
  // The byte 0xff is never valid UTF-8. For such a name the temporary is called after the fixed
  // word "epoch" instead, while the target keeps its raw bytes.
  std::string bad_name = "bad\xff";
  ASSERT_TRUE(fs::write_file_atomic(d.path() / bad_name, "c", false));
  // Each write renames once. This stops the test before the indexing below could run past the end.
  ASSERT_EQ(seen.size(), 3u);
  const std::string prefix = "info.json.tmp." + std::to_string(::getpid()) + "-";
  // A search limited to position 0 is a starts-with test. It is an ASSERT because the number is
  // cut out right after the prefix.
  ASSERT_EQ(seen[0].rfind(prefix, 0), 0u) << seen[0];
  ASSERT_EQ(seen[1].rfind(prefix, 0), 0u) << seen[1];
  auto n0 = std::stoull(seen[0].substr(prefix.size()));
  auto n1 = std::stoull(seen[1].substr(prefix.size()));
  // Only differences are checked, since earlier writes in this process may have moved the counter.
  // If the first number is 5, the next is 6 and the third 7, although the flavour and the target
  // name change in between.
  EXPECT_EQ(n1, n0 + 1);
  EXPECT_EQ(seen[2], "epoch.tmp." + std::to_string(::getpid()) + "-" + std::to_string(n1 + 1));
  EXPECT_EQ(*fs::read_file(d.path() / bad_name), "c");
}

TEST(AtomicWrite, TransientRenameErrorsAreRetriedWithGrowingWaits) {
  TempDir d;
  HookGuard g;
  std::vector<std::chrono::steady_clock::time_point> at;
  g.set([&](const sfs::path&, const sfs::path&, int attempt) {
    at.push_back(std::chrono::steady_clock::now());
    // Attempts 1 and 2 fail and attempt 3 goes through, which gives the three time points expected
    // below.
    return attempt <= 2 ? EACCES : 0;
  });
  ASSERT_TRUE(fs::write_file_atomic(d.path() / "t", "x", false));
  ASSERT_EQ(at.size(), 3u);
  // Only lower bounds are checked, since a busy machine may wake the writer later than asked. The
  // second wait must be at least 4 ms against 2 ms for the first, which shows the growth.
  EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(2));
  EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(4));
  EXPECT_EQ(*fs::read_file(d.path() / "t"), "x");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"t"});
}

TEST(AtomicWrite, RenameFailuresRemoveTheTemporaryAndKeepTheTarget) {
  struct Case {
    int err;
    int expected_attempts;
    IoKind kind;
  };
  // EXDEV will not pass by waiting, so it fails after a single attempt. EBUSY and EPERM may pass,
  // so they are retried until 10 attempts are used up.
  for (Case c : {Case{EXDEV, 1, IoKind::Other}, Case{EBUSY, 10, IoKind::Other},
                 Case{EPERM, 10, IoKind::PermissionDenied}}) {
    TempDir d;
    HookGuard g;
    // Written before the hook is set, so that there is an old target which the failed replacement
    // must leave intact.
    ASSERT_TRUE(fs::write_file_atomic(d.path() / "t", "old", false));
    int attempts = 0;
    g.set([&](const sfs::path&, const sfs::path&, int) {
      ++attempts;
      return c.err;
    });
    auto r = fs::write_file_atomic(d.path() / "t", "new", true);
    ASSERT_FALSE(r);
    // The caller sees the errno of the rename itself, not one from removing the temporary
    // afterwards.
    EXPECT_EQ(r.error().os_code, c.err);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(attempts, c.expected_attempts) << c.err;
    EXPECT_EQ(*fs::read_file(d.path() / "t"), "old");
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"t"});
  }
}

TEST(AtomicWrite, FailedWriteOfTheTemporaryRemovesIt) {
  TempDir d;
  ASSERT_TRUE(fs::write_file_atomic(d.path() / "t", "old", false));
  // The size limit holds for a whole process, so it is set in a child and the parent's later
  // writes are untouched.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A file-size limit makes the write fail part way.
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 8 bytes fails with EFBIG instead of killing the child, so
    // 4096 bytes cannot be written in full.
    struct rlimit rl {8, 8};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    // The child answers by its exit code: 0 for the expected EFBIG, 1 if the write succeeded, 2
    // for another error. Leaving through _exit skips the child's copies of the destructors and the
    // test runner's own exit work.
    auto r = fs::write_file_atomic(d.path() / "t", std::string(4096, 'x'), true);
    ::_exit(r ? 1 : (r.error().os_code == EFBIG ? 0 : 2));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*fs::read_file(d.path() / "t"), "old");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"t"});
}

TEST(Files, ReadWriteAppendAndProbes) {
  TempDir d;
  auto f = d.path() / "f";
  EXPECT_EQ(fs::read_file(f).error().kind, IoKind::NotFound);
  ASSERT_TRUE(fs::write_file(f, "ab"));
  ASSERT_TRUE(fs::append_file(f, "cd"));
  EXPECT_EQ(*fs::read_file(f), "abcd");
  EXPECT_EQ(fs::read_file(d.path()).error().kind, IoKind::IsADirectory);
  ASSERT_TRUE(fs::create_dirs(d.path() / "a" / "b"));
  // Making a tree that already exists is a success, so callers need not check first.
  ASSERT_TRUE(fs::create_dirs(d.path() / "a" / "b"));
  sfs::create_directory_symlink(d.path() / "a", d.path() / "link");
  EXPECT_TRUE(fs::is_real_dir(d.path() / "a"));
  // The link leads to a directory but is not one itself; the no-follow probes judge the link, not
  // what it points to.
  EXPECT_FALSE(fs::is_real_dir(d.path() / "link"));
  EXPECT_TRUE(fs::exists_no_follow(d.path() / "link"));
  EXPECT_TRUE(fs::is_regular_file_no_follow(f));
  EXPECT_FALSE(fs::is_regular_file_no_follow(d.path() / "a"));
  ASSERT_TRUE(fs::remove_file(f));
  // Removing a file that is already gone is an error, which a caller that doesn't mind must let
  // pass by its kind.
  EXPECT_EQ(fs::remove_file(f).error().kind, IoKind::NotFound);
}

TEST(Files, StateFileReadsStopAtTheirBound) {
  TempDir d;
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool read;
  };
  // The limit is inclusive: 16 bytes under a limit of 16 are read, 17 are refused. The same edge
  // is checked at the default bound.
  const Case cases[] = {
      {0, 16, true},
      {16, 16, true},
      {17, 16, false},
      {fs::state_file_limit, fs::state_file_limit, true},
      {fs::state_file_limit + 1, fs::state_file_limit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " of " + std::to_string(c.limit));
    auto f = d.path() / "state.json";
    ASSERT_TRUE(fs::write_file(f, std::string(c.size, 'x')));
    auto r = fs::read_state_file(f, c.limit);
    if (c.read) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->size(), c.size);
    } else {
      ASSERT_FALSE(r);
      // The kind alone is not specific to size, so is_too_large is what tells this refusal from
      // others.
      EXPECT_TRUE(fs::is_too_large(r.error()));
      EXPECT_EQ(r.error().kind, IoKind::InvalidData);
      EXPECT_NE(r.error().text.find(f.string()), std::string::npos) << r.error().text;
    }
  }
  // Relies on the file left by the last row above, which is far larger than 16 bytes.
  EXPECT_EQ(fs::read_state_file(d.path() / "state.json", 16).error().text,
            (d.path() / "state.json").string() + " is larger than 16 bytes, too large for a state file; not read");

  // A huge (sparse) file is refused from its size alone; the default bound is named in MiB.
  auto big = d.path() / "info.json";
  ASSERT_TRUE(fs::write_file(big, ""));
  // Growing the file this way leaves a 1 GiB hole, so the test needs next to no disk space.
  sfs::resize_file(big, std::uintmax_t{1} << 30);
  auto huge = fs::read_state_file(big);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text, big.string() + " is larger than 4 MiB, too large for a state file; not read");

  // A source with no size (a pipe, even one with bytes waiting) is no state file: it
  // is refused unread.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string chunk(32768, 'y');  // fits the pipe's buffer: written before the read
  ASSERT_EQ(::write(p[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  ::close(p[1]);
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(p[0]);
  auto piped = fs::read_state_file(pipe_path, 10000);
  ::close(p[0]);
  ASSERT_FALSE(piped);
  // The pipe holds 32768 bytes against a limit of 10000, yet the refusal names its type, not its
  // size: the type is judged before the bound.
  EXPECT_FALSE(fs::is_too_large(piped.error()));
  EXPECT_EQ(piped.error().text, pipe_path + " is a FIFO, not a regular file; not read");

  EXPECT_EQ(fs::read_state_file(d.path() / "none").error().kind, IoKind::NotFound);
  EXPECT_EQ(fs::read_state_file(d.path()).error().kind, IoKind::IsADirectory);
  EXPECT_FALSE(fs::is_too_large(fs::read_state_file(d.path() / "none").error()));
}

// A FIFO (with no writer, whose open would wait for one), a directory or a device in a
// state file's place is refused at once with a line naming it; every reader of a
// record or manifest goes through here. A whole-file read of what a user names still
// takes a stream to its end.
TEST(Files, AStateFileThatIsNoRegularFileIsRefusedAtOnce) {
  TempDir d;
  const auto fifo = d.path() / "record.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  struct Case {
    sfs::path path;
    IoKind kind;
    std::string what;
  };
  // A directory keeps its own kind, as in a plain read, while the FIFO and the device share
  // InvalidInput; the text tells those two apart.
  const std::vector<Case> cases = {
      {fifo, IoKind::InvalidInput, "a FIFO"},
      {d.path(), IoKind::IsADirectory, "a directory"},
      {"/dev/null", IoKind::InvalidInput, "a character device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto r = fs::read_state_file(c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.path.string() + " is " + c.what + ", not a regular file; not read");
  }
  // A regular file, and what /proc shows as one, read as ever.
  ASSERT_TRUE(fs::write_file(d.path() / "f", "abc"));
  EXPECT_EQ(*fs::read_state_file(d.path() / "f"), "abc");
  // Files under /proc report a size of 0 though they have content, so a reader must read on to the
  // end rather than trust the reported size.
  auto status = fs::read_state_file("/proc/self/status");
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_NE(status->find("Pid:"), std::string::npos);

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "piped", 5), 5);
  ::close(p[1]);
  // The write end is closed before this read, because a whole-file read goes on to end of file and
  // an open writer would keep it waiting.
  auto piped = fs::read_file("/proc/self/fd/" + std::to_string(p[0]));
  ::close(p[0]);
  ASSERT_TRUE(piped) << piped.error().text;
  EXPECT_EQ(*piped, "piped");
}

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  EXPECT_TRUE(fs::is_utf8(""));
  EXPECT_TRUE(fs::is_utf8("plain"));
  EXPECT_TRUE(fs::is_utf8("\xc3\xa9\xe3\x81\x82\xf0\x9f\x98\x80"));
  // In turn: a byte UTF-8 never uses, a cut-off sequence, two overlong forms, a surrogate, a value
  // above U+10FFFF, and a continuation byte with no lead.
  for (std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80",
                          "\xf4\x90\x80\x80", "a\x80"})
    EXPECT_FALSE(fs::is_utf8(bad)) << bad;
}

TEST(FileLock, ExclusionWithinAndAcrossProcesses) {
  TempDir d;
  auto lf = d.path() / ".lock";
  {
    auto a = FileLock::acquire(lf, FileLock::Mode::Exclusive);
    ASSERT_TRUE(a);
    // A second open in the same process is excluded too.
    auto b = FileLock::try_acquire(lf, FileLock::Mode::Shared);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, IoKind::WouldBlock);
    // Releasing early frees the lock while the object lives on, so the next attempt succeeds
    // within the same scope.
    a->release();
    EXPECT_TRUE(FileLock::try_acquire(lf, FileLock::Mode::Exclusive));
  }
  {
    auto s1 = FileLock::acquire(lf, FileLock::Mode::Shared);
    auto s2 = FileLock::try_acquire(lf, FileLock::Mode::Shared);
    ASSERT_TRUE(s1);
    ASSERT_TRUE(s2);
    // Shared locks stand together, but either one is enough to keep an exclusive lock out.
    EXPECT_FALSE(FileLock::try_acquire(lf, FileLock::Mode::Exclusive));
  }
  int to_parent[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  int to_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  // Forked once the locks above are out of scope, so the child inherits no descriptor that still
  // holds one.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto held = FileLock::acquire(lf, FileLock::Mode::Exclusive);
    char c = held ? 'y' : 'n';
    (void)!::write(to_parent[1], &c, 1);
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried for its lock. A 'y' means it is held, and the child then
  // waits for a byte from the parent, so the probe below cannot come too early or too late.
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(FileLock::try_acquire(lf, FileLock::Mode::Shared));
  (void)!::write(to_child[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child's exit released its lock.
  EXPECT_TRUE(FileLock::acquire(lf, FileLock::Mode::Exclusive));
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
  // Locking leaves the file empty: nothing is written into it to mark a holder.
  EXPECT_EQ(fs::read_file(lf).value(), "");
}

TEST(FileLock, OpenFailureIsReturned) {
  auto r = FileLock::acquire("/nonexistent-dir-qel/x.lock", FileLock::Mode::Exclusive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::NotFound);
}

TEST(WriteLockHolder, OnlyAWriteLockOverTheByteOnThatFileNamesItsHolder) {
  // Device 08:01 (hex), inode 4242, byte 120.
  struct Case {
    const char* line;
    std::optional<std::uint32_t> holder;
  };
  // Ranges include both ends, so 121 to 128 and 100 to 119 both miss byte 120, while 0 to EOF
  // covers it. An OFDLCK row carries -1 in place of a process id, and "->" marks a waiter rather
  // than a holder. A FLOCK row is a whole-file lock of another family, so it doesn't count even
  // with a matching inode.
  const Case cases[] = {
      {"1: POSIX  ADVISORY  WRITE 321 08:01:4242 120 120", 321u},
      {"1: POSIX  ADVISORY  WRITE 321 08:01:4242 0 EOF", 321u},
      {"1: OFDLCK ADVISORY  WRITE -1 08:01:4242 120 120", std::nullopt},
      {"1: POSIX  ADVISORY  READ  321 08:01:4242 120 120", std::nullopt},
      {"1: -> POSIX  ADVISORY  WRITE 654 08:01:4242 120 120", std::nullopt},
      {"1: POSIX  ADVISORY  WRITE 321 08:01:4243 120 120", std::nullopt},
      {"1: POSIX  ADVISORY  WRITE 321 08:02:4242 120 120", std::nullopt},
      {"1: POSIX  ADVISORY  WRITE 321 08:01:4242 121 128", std::nullopt},
      {"1: POSIX  ADVISORY  WRITE 321 08:01:4242 100 119", std::nullopt},
      {"1: FLOCK  ADVISORY  WRITE 321 08:01:4242 0 EOF", std::nullopt},
      {"garbled", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(write_lock_holder_in(c.line, 8, 1, 4242, 120), c.holder) << c.line;
  // The holder is found among other locks, after a waiter queued behind it.
  EXPECT_EQ(write_lock_holder_in("1: POSIX  ADVISORY  READ  9 08:01:4242 128 128\n"
                                 "2: POSIX  ADVISORY  WRITE 77 08:01:4242 120 120\n"
                                 "2: -> POSIX  ADVISORY  WRITE 78 08:01:4242 120 120\n",
                                 8, 1, 4242, 120),
            77u);

  // A real lock of another process, read from the kernel's table; the file is not opened
  // to look, so this process's own locks on it stay.
  TempDir dir;
  const auto file = dir.path() / "locked";
  ASSERT_TRUE(fs::write_file(file, std::string(200, 'x')));
  EXPECT_EQ(write_lock_holder(file, 120), std::nullopt);
  int fd = -1;
  qel::test::LockHolder kid(
      [&] {
        // Left open on purpose: closing a descriptor of the file would drop the process's POSIX
        // locks on it.
        fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 120;
        fl.l_len = 1;
        return fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0;
      },
      [] {}, qel::test::LockHolder::Keeps::Running);
  ASSERT_TRUE(kid.holding());
  EXPECT_EQ(write_lock_holder(file, 120), static_cast<std::uint32_t>(kid.pid()));
  // The lock is one byte long, so the very next byte has no holder.
  EXPECT_EQ(write_lock_holder(file, 121), std::nullopt);
  const int st = kid.release();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// The kernel lists its lock table a page at a time: while other locks come and go, a
// single reading of it can miss a holder that holds all along. A holder is named every
// time all the same.
TEST(WriteLockHolder, AHolderIsNamedWhileOtherLocksComeAndGo) {
  TempDir dir;
  const auto file = dir.path() / "locked";
  const auto other = dir.path() / "churned";
  ASSERT_TRUE(fs::write_file(file, std::string(200, 'x')));
  ASSERT_TRUE(fs::write_file(other, std::string(8192, 'x')));
  // The table is kept per CPU, newest first: the held lock and the churned ones on one
  // CPU put lines that come and go before the holder's.
  cpu_set_t was, one_cpu;
  // The old CPU set is kept so that the Reaped guard can put it back for later tests.
  ASSERT_EQ(::sched_getaffinity(0, sizeof was, &was), 0);
  CPU_ZERO(&one_cpu);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &was)) {
      CPU_SET(cpu, &one_cpu);
      break;
    }
  // Done before the lock is taken and before the fork: the held lock then lands on this CPU, and
  // the child inherits the same pinning.
  ASSERT_EQ(::sched_setaffinity(0, sizeof one_cpu, &one_cpu), 0);
  int held = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 120;
  fl.l_len = 1;
  // The test process is the holder itself. POSIX locks are not inherited across fork, so the
  // churner doesn't share this one.
  ASSERT_EQ(::fcntl(held, F_SETLK, &fl), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // A process taking and letting go of some thousands of locks over and over.
  const pid_t churner = ::fork();
  if (churner == 0) {
    ::close(ready[0]);
    const int fd = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
    for (bool first = true;; first = false) {
      // Takes all the locks, then lets them all go, so the table swings between long and short.
      // Bytes 0, 2, 4 up to 5998 make 3000 locks; the gaps keep the kernel from merging neighbours
      // into one range.
      for (const short type : {short{F_WRLCK}, short{F_UNLCK}})
        for (off_t b = 0; b < 6000; b += 2) {
          struct flock one {};
          one.l_type = type;
          one.l_whence = SEEK_SET;
          one.l_start = b;
          one.l_len = 1;
          (void)::fcntl(fd, F_SETLK, &one);
          // Tells the parent once, at the last lock of the first round, when all 3000 are in
          // place.
          if (first && type == F_WRLCK && b == 5998 && ::write(ready[1], "1", 1) != 1) ::_exit(3);
        }
    }
  }
  // Cleans up on the early return of a failed ASSERT too. The churner has to be killed because its
  // loop has no end, and closing the descriptor gives up the held lock only after the looks are
  // done.
  struct Reaped {
    pid_t pid;
    int fd;
    cpu_set_t cpus;
    ~Reaped() {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
      ::close(fd);
      (void)::sched_setaffinity(0, sizeof cpus, &cpus);
    }
  } reaped{churner, held, was};
  ::close(ready[1]);
  char c = 0;
  // The parent has closed its own write end, so if the churner dies early this read returns 0 and
  // the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  int missed = 0;
  constexpr int kLooks = 400;
  // An empty answer and a wrong process id both count as a miss, and a single miss in the 400
  // looks fails the test.
  for (int i = 0; i < kLooks; ++i)
    if (write_lock_holder(file, 120) != static_cast<std::uint32_t>(::getpid())) ++missed;
  EXPECT_EQ(missed, 0) << "of " << kLooks;
}
