#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "term/pty.hpp"
#include "term/reader.hpp"
#include "term/winprog.hpp"
#include "term/collect_sink.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace qel::term;

namespace {

using test::Collect;

}  // namespace

TEST(PtySurface, ShellRoundTripResizeAndExit) {
  auto s = pty::spawn_surface("/bin/sh", {}, 24, 80, std::nullopt, {{"QEL_PTY_TEST", "marker42"}});
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_TRUE((*s)->pid);
  auto sink = std::make_shared<Collect>();
  auto h = reader::start_reader(**s, sink, nullptr);
  ASSERT_TRUE(h);

  ASSERT_TRUE(pty::write_input(**s, "echo got-$QEL_PTY_TEST\n"));
  EXPECT_TRUE(sink->wait_for("got-marker42"));

  ASSERT_TRUE(pty::resize(**s, PtySize{40, 100, 0, 0}));
  ASSERT_TRUE(pty::write_input(**s, "stty size\n"));
  EXPECT_TRUE(sink->wait_for("40 100"));

  ASSERT_TRUE(pty::write_input(**s, "exit 7\n"));
  auto st = pty::wait_child(**s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 7u);
  pty::kill_child(**s);  // after exit: still fine, and signals nobody
  auto again = reader::start_reader(**s, sink, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "the surface reader was already taken");
}

TEST(PtySurface, KillEndsAWaitingChildWithSignalCode) {
  auto s = pty::spawn_surface("sleep", {"30"}, 24, 80, std::nullopt, {});
  ASSERT_TRUE(s) << s.error().to_string();
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty::kill_child(**s);
  });
  auto st = pty::wait_child(**s);  // holds the child lock while kill proceeds
  killer.join();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 128u + 9u);
}

TEST(PtySurface, UnknownProgramFailsToSpawn) {
  auto s = pty::spawn_surface("/nonexistent/qel-no-such-program", {}, 24, 80, std::nullopt, {});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            "failed to spawn a child under the pty: No such file or directory (os error 2)");
}

TEST(PtySurface, CursorRequestsAreAnsweredNotShown) {
  auto s = pty::spawn_surface("/bin/sh", {"-c", "printf 'a\\033[6nb'; sleep 0.2"}, 24, 80, std::nullopt, {});
  ASSERT_TRUE(s);
  auto sink = std::make_shared<Collect>();
  auto h = reader::start_reader(**s, sink, nullptr);
  ASSERT_TRUE(h);
  EXPECT_TRUE(sink->wait_for("b"));
  (void)pty::wait_child(**s);
  EXPECT_EQ(h->cursor_answers(), 1u);
  std::lock_guard g(sink->mu);
  EXPECT_EQ(sink->data.find("\x1b[6n"), std::string::npos);
}

TEST(ProgramLookup, SearchesPathAndMapsScripts) {
  qel::test::TempDir tmp("qel-lookup");
  std::string dir = tmp.path().string();
  auto make = [&](const std::string& name, bool exec) {
    std::ofstream(dir + "/" + name) << "#!/bin/sh\n";
    ::chmod((dir + "/" + name).c_str(), exec ? 0755 : 0644);
  };
  make("tool", true);
  make("plain", false);
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);

  EXPECT_EQ(resolve_windows_program("tool"), (ResolvedProgram{dir + "/tool", {}}));
  EXPECT_EQ(resolve_windows_program("plain"), (ResolvedProgram{"plain", {}}));  // not executable
  EXPECT_EQ(resolve_windows_program("build.CMD"), (ResolvedProgram{"/bin/sh", {"build.CMD"}}));
  EXPECT_EQ(resolve_windows_program("tools/setup.ps1"), (ResolvedProgram{"/bin/sh", {"tools/setup.ps1"}}));
  EXPECT_EQ(resolve_windows_program("./x/run"), (ResolvedProgram{"./x/run", {}}));
  EXPECT_EQ(resolve_windows_program("qel-none-such"), (ResolvedProgram{"qel-none-such", {}}));
  EXPECT_EQ(winprog::parent_dir("a/b/c"), std::optional<std::string>("a/b"));
  EXPECT_EQ(winprog::parent_dir("abc"), std::nullopt);

  ::unsetenv("PATH");
  EXPECT_EQ(resolve_windows_program("tool"), (ResolvedProgram{"tool", {}}));
  ::setenv("PATH", old.c_str(), 1);
}

// The input side shares its open file with the reader, which never blocks: a write
// larger than the terminal takes at once must still arrive whole, waiting for room.
TEST(PtySurface, InputLargerThanTheTerminalTakesArrivesWhole) {
  auto s = pty::spawn_surface("/bin/sh", {"-c", "stty raw -echo; echo re''ady; head -c 200000 | wc -c; sleep 0.2"},
                              24, 80, std::nullopt, {});
  ASSERT_TRUE(s) << s.error().to_string();
  auto sink = std::make_shared<Collect>();
  ASSERT_TRUE(reader::start_reader(**s, sink, nullptr));
  // Raw mode first: a line-editing terminal drops what overflows its line.
  ASSERT_TRUE(sink->wait_for("ready", 15000));
  ASSERT_TRUE(pty::write_input(**s, std::string(200000, 'x')));
  EXPECT_TRUE(sink->wait_for("200000", 15000));
  (void)pty::wait_child(**s);
}

// Input waiting for room in a terminal whose program then dies ends with an error: the
// hung-up terminal never takes it, and the writer must not go on trying. The program
// stops itself, so it reads nothing until it is killed.
TEST(PtySurface, InputWaitingForRoomEndsWhenTheProgramDies) {
  auto s = pty::spawn_surface("/bin/sh", {"-c", "stty raw -echo; echo re''ady; kill -STOP $$"}, 24, 80,
                              std::nullopt, {});
  ASSERT_TRUE(s) << s.error().to_string();
  auto sink = std::make_shared<Collect>();
  ASSERT_TRUE(reader::start_reader(**s, sink, nullptr));
  ASSERT_TRUE(sink->wait_for("ready", 15000));
  std::promise<bool> wrote;
  auto written = wrote.get_future();
  std::thread writer([&] { wrote.set_value(pty::write_input(**s, std::string(4 << 20, 'x')).has_value()); });
  pty::kill_child(**s);
  (void)pty::wait_child(**s);
  const bool ended = written.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) {
    writer.detach();  // still spinning: the process ends with the failure
    FAIL() << "the write never ended";
  }
  writer.join();
  EXPECT_FALSE(written.get());
}

// A cursor report the input side cannot take at once (another writer holds it) goes
// later, in order, and meanwhile other sessions' output still flows.
TEST(PtySurface, CursorReportWaitsForABusyInputSideWithoutStallingOtherSessions) {
  auto asker = pty::spawn_surface(
      "/bin/sh", {"-c", "stty raw -echo; printf '\\033[6n'; head -c 6 | od -An -c; sleep 0.2"}, 24, 80,
      std::nullopt, {});
  ASSERT_TRUE(asker) << asker.error().to_string();
  auto other = pty::spawn_surface("/bin/sh", {}, 24, 80, std::nullopt, {});
  ASSERT_TRUE(other) << other.error().to_string();
  auto asked = std::make_shared<Collect>();
  auto others = std::make_shared<Collect>();
  std::unique_lock held((*asker)->writer->mu);
  auto h = reader::start_reader(**asker, asked, nullptr);
  ASSERT_TRUE(h);
  ASSERT_TRUE(reader::start_reader(**other, others, nullptr));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (h->cursor_answers() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(h->cursor_answers(), 1u);
  ASSERT_TRUE(pty::write_input(**other, "echo other-$((40+2))\n"));
  EXPECT_TRUE(others->wait_for("other-42", 15000));
  held.unlock();
  EXPECT_TRUE(asked->wait_for("033   [   1   ;   1   R", 15000)) << asked->data;
  (void)pty::wait_child(**asker);
  ASSERT_TRUE(pty::write_input(**other, "exit\n"));
  (void)pty::wait_child(**other);
}
