// A session's input queue written to a real terminal by its on-demand drain.
#include <gtest/gtest.h>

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

  auto [tx, rx] = platform::chan::bounded<std::string>(1000);
  auto input = std::make_shared<InputQueue>();
  input->sender = std::move(tx);
  input->drain = std::make_shared<InputDrain>();
  input->drain->rx = std::move(rx);
  input->drain->pty = pty;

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
