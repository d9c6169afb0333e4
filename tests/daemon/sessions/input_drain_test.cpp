// A session's input queue written to a real terminal by its on-demand drain.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/sessions/sessions.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "term/pty.hpp"

using namespace qel;
using namespace qel::daemon;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A session's input queue and the drain that writes it into `pty`; `hosted`: the input
// descriptor is non-blocking, as a hosted session's is (shared with its output reader).
// None when it cannot be made so.
std::shared_ptr<InputQueue> queue_into(const std::shared_ptr<term::PtySurface>& pty, bool hosted = false) {
  if (hosted) {
    const int fd = pty->writer->fd.get();
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) return nullptr;
  }
  auto [tx, rx] = platform::chan::bounded<std::string>(1000);
  auto input = std::make_shared<InputQueue>();
  input->sender = std::move(tx);
  input->drain = std::make_shared<InputDrain>();
  input->drain->rx = std::move(rx);
  input->drain->pty = pty;
  return input;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines typed by several threads at once, then more after the queue has gone idle:
// every line arrives once, each thread's in its own order, and an idle queue holds no
// writer yet starts one for the next input.
TEST(InputDrain, WritesEveryChunkInOrderAndStartsAgainAfterIdling) {
  qel::test::TempDir tmp{"qel-drain"};
  auto file = tmp.path() / "typed";
  auto surface = term::pty::spawn_surface("/bin/sh", {"-c", "stty -echo; cat > \"$0\"", file.string()}, 24, 80,
                                          std::nullopt, {});
  ASSERT_TRUE(surface) << surface.error().to_string();
  std::shared_ptr<term::PtySurface> pty = std::move(*surface);

  auto input = queue_into(pty);

  constexpr int kThreads = 3, kLines = 100;
  std::vector<std::thread> typists;
  for (int t = 0; t < kThreads; ++t)
    typists.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) EXPECT_TRUE(input->push("t" + std::to_string(t) + "-" + std::to_string(i) + "\n"));
    });
  for (auto& th : typists) th.join();
  auto idle = [&] {
    std::lock_guard g(input->drain->mu);
    return !input->drain->running;
  };
  ASSERT_TRUE(qel::test::wait_until(idle, 20s));
  ASSERT_TRUE(input->push("after-idle\n"));
  ASSERT_TRUE(input->push("\x04"));  // end of input: cat finishes the file
  ASSERT_TRUE(qel::test::wait_until([&] { return slurp(file).find("after-idle\n") != std::string::npos; }, 20s));
  auto st = term::pty::wait_child(*pty);
  ASSERT_TRUE(st);

  std::istringstream lines(slurp(file));
  std::vector<int> next(kThreads, 0);
  std::vector<std::string> rest;
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > 1 && line[0] == 't' && line[2] == '-') {
      int t = line[1] - '0';
      ASSERT_GE(t, 0);
      ASSERT_LT(t, kThreads);
      EXPECT_EQ(line, "t" + std::to_string(t) + "-" + std::to_string(next[t])) << "out of order";
      ++next[t];
    } else {
      rest.push_back(line);
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  EXPECT_EQ(rest, std::vector<std::string>{"after-idle"});
}

}  // namespace

namespace {

// A drain typing into a `cat` that writes the file `file`; the surface to wait on.
struct CatDrain {
  std::shared_ptr<term::PtySurface> pty;
  std::shared_ptr<InputQueue> input;

  CatDrain(const fs::path& file, std::chrono::milliseconds linger) {
    auto surface = term::pty::spawn_surface("/bin/sh", {"-c", "stty -echo; cat > \"$0\"", file.string()}, 24, 80,
                                            std::nullopt, {});
    if (!surface) return;
    pty = std::move(*surface);
    input = queue_into(pty);
    input->drain->linger = linger;
  }
  bool running() {
    std::lock_guard g(input->drain->mu);
    return input->drain->running;
  }
};

}  // namespace

// A key that finds the terminal idle is written by the one who typed it: no writer
// thread starts and nothing waits in the queue.
TEST(InputDrain, AKeyIntoAnIdleTerminalIsWrittenAtOnceWithoutAWriter) {
  qel::test::TempDir tmp{"qel-drain-direct"};
  auto file = tmp.path() / "typed";
  CatDrain d(file, 60s);
  ASSERT_TRUE(d.pty);
  // The terminal's descriptor turns non-blocking with its output reader; until then
  // input takes the writer.
  auto fd = d.pty->writer->fd.get();
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  ASSERT_TRUE(d.input->push("one\n"));
  EXPECT_FALSE(d.running());
  EXPECT_EQ(d.input->sender.queued(), 0u);
  ASSERT_TRUE(d.input->push("two\n\x04"));
  ASSERT_TRUE(term::pty::wait_child(*d.pty));
  EXPECT_EQ(slurp(file), "one\ntwo\n");
}

// Input that had to wait takes a writer, which stays for what follows while input
// keeps coming: a key typed after it waits for no thread to start, and for no other
// key ahead of it.
TEST(InputDrain, AWriterThatHadToWaitStaysForTheNextChunk) {
  qel::test::TempDir tmp{"qel-drain-stay"};
  auto file = tmp.path() / "typed";
  CatDrain d(file, 60s);
  ASSERT_TRUE(d.pty);
  {
    // Another writer (a cursor report) holds the input side: the chunk must wait.
    std::lock_guard busy(d.pty->writer->mu);
    ASSERT_TRUE(d.input->push("one\n"));
    EXPECT_TRUE(d.running());
  }
  ASSERT_TRUE(qel::test::wait_until([&] { return slurp(file).find("one\n") != std::string::npos; }, 20s));
  EXPECT_TRUE(d.running()) << "the writer ended after its one chunk";
  ASSERT_TRUE(d.input->push("two\n\x04"));
  ASSERT_TRUE(term::pty::wait_child(*d.pty));
  EXPECT_EQ(slurp(file), "one\ntwo\n");
  // The queue's last sender gone, the lingering writer ends at once.
  d.input.reset();
}

// Chunks written directly, chunks that must wait for a busy input side, and chunks
// that come just as a writer gives up waiting (a linger of a millisecond, the typist
// pausing about that long) are each written once, in order.
TEST(InputDrain, DirectWritesQueuedWritesAndAWritersEndKeepTheOrder) {
  qel::test::TempDir tmp{"qel-drain-edge"};
  auto file = tmp.path() / "typed";
  CatDrain d(file, 1ms);
  ASSERT_TRUE(d.pty);
  auto fd = d.pty->writer->fd.get();
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  constexpr int kLines = 300;
  for (int i = 0; i < kLines; ++i) {
    auto line = "l" + std::to_string(i) + "\n";
    if (i % 3 == 0) {
      std::lock_guard busy(d.pty->writer->mu);
      ASSERT_TRUE(d.input->push(line));
    } else {
      ASSERT_TRUE(d.input->push(line));
    }
    // Every few lines the typist waits until its line is through, so the next one comes
    // to a writer that is idle, lingering or gone.
    if (i % 4 == 3) {
      ASSERT_TRUE(qel::test::wait_until([&] { return slurp(file).find(line) != std::string::npos; }, 20s));
    }
  }
  ASSERT_TRUE(d.input->push("\x04"));
  ASSERT_TRUE(term::pty::wait_child(*d.pty));
  std::string want;
  for (int i = 0; i < kLines; ++i) want += "l" + std::to_string(i) + "\n";
  EXPECT_EQ(slurp(file), want);
}

// A terminal whose program does not read yet takes part of a chunk: the rest waits in
// the queue ahead of every later chunk, and once the program reads, every byte arrives
// once and in order.
TEST(InputDrain, AFullTerminalHoldsTheRestOfAChunkAheadOfLaterInput) {
  qel::test::TempDir tmp{"qel-drain-full"};
  auto file = tmp.path() / "typed";
  auto go = tmp.path() / "go";
  // The program blocks reading this until the test lets it go.
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  constexpr std::size_t kChunk = 4096, kChunks = 64;
  auto surface = term::pty::spawn_surface(
      "/bin/sh",
      {"-c", "stty raw -echo; : > \"$0.ready\"; read -r _ < \"$1\"; head -c $2 > \"$0\"",
       file.string(), go.string(), std::to_string(kChunk * kChunks)},
      24, 80, std::nullopt, {});
  ASSERT_TRUE(surface) << surface.error().to_string();
  std::shared_ptr<term::PtySurface> pty = std::move(*surface);
  auto input = queue_into(pty, true);
  ASSERT_TRUE(input);
  ASSERT_TRUE(qel::test::wait_until([&] { return fs::exists(file.string() + ".ready"); }, 20s));

  std::string want;
  for (std::size_t i = 0; i < kChunks; ++i) {
    std::string chunk(kChunk, static_cast<char>('A' + i % 26));
    chunk.replace(0, std::to_string(i).size(), std::to_string(i));
    want += chunk;
    ASSERT_TRUE(input->push(chunk));
  }
  {
    std::lock_guard g(input->drain->mu);
    EXPECT_TRUE(input->drain->running) << "the terminal took all of it: nothing was held back";
  }
  std::ofstream(go).put('\n');
  ASSERT_TRUE(term::pty::wait_child(*pty));
  EXPECT_EQ(slurp(file) == want, true) << "got " << slurp(file).size() << " of " << want.size() << " bytes";
}

// A writer left waiting on a terminal that reads nothing ends either way its wait can
// end: its queue is torn down (the destructor joins it), or the terminal's program dies
// (the writer drops the rest and ends, rather than wait on a terminal gone for good).
TEST(InputDrain, AWriterStuckOnAFullTerminalEndsWithItsQueueOrItsTerminal) {
  for (const bool queue_goes : {true, false}) {
    SCOPED_TRACE(queue_goes ? "the queue goes" : "the program dies");
    qel::test::TempDir tmp{"qel-drain-stuck"};
    auto ready = tmp.path() / "ready";
    auto go = tmp.path() / "go";
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // Reads nothing from the terminal until let go, which the test never does.
    auto surface = term::pty::spawn_surface("/bin/sh", {"-c", "stty raw -echo; : > \"$0\"; read -r _ < \"$1\"",
                                                        ready.string(), go.string()},
                                            24, 80, std::nullopt, {});
    ASSERT_TRUE(surface) << surface.error().to_string();
    std::shared_ptr<term::PtySurface> pty = std::move(*surface);
    auto input = queue_into(pty, true);
    ASSERT_TRUE(input);
    ASSERT_TRUE(qel::test::wait_until([&] { return fs::exists(ready); }, 20s));
    // Far more than the terminal holds: the writer is left waiting for room.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(input->push(std::string(4096, 'x')));
    auto drain = input->drain;
    {
      std::lock_guard g(drain->mu);
      ASSERT_TRUE(drain->running);
    }
    if (queue_goes) {
      drain.reset();
      input.reset();  // returns once the writer is joined
      term::pty::kill_child(*pty);
    } else {
      term::pty::kill_child(*pty);
      EXPECT_TRUE(qel::test::wait_until(
          [&] {
            std::lock_guard g(drain->mu);
            return !drain->running;
          },
          20s));
    }
    ASSERT_TRUE(term::pty::wait_child(*pty));
  }
}
