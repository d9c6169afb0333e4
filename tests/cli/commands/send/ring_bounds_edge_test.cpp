// A ring's body at the bound a sender takes goes out whole; one byte past it is refused
// in words that give the bound, and nothing of it reaches the target.
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands/send/cmd_ring.hpp"
#include "cli/home.hpp"
#include "live/link.hpp"
#include "store/perch/perch.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::cli::ring_bounds_edge {
namespace {

using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;

std::string without_mint(std::string err) {
  if (err.rfind("ACCESS_STORE_MINTED ", 0) == 0) err.erase(0, err.find('\n') + 1);
  return err;
}

struct Rung {
  int code = 0;
  std::string out;
  std::string err;
};

Rung ring(const std::string& from, std::string body) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Rung r;
  r.code = cmd_ring({"tgt", from, DurationValue{60, DurationValue::Unit::Seconds}}, std::move(body));
  r.err = without_mint(::testing::internal::GetCapturedStderr());
  r.out = ::testing::internal::GetCapturedStdout();
  return r;
}

TEST(RingBodyBound, TheLimitIsRungWholeAndOneBytePastItIsRefusedWithNothingSent) {
  ASSERT_EQ(live::kMaxBodyBytes, wire::kMessageBodyMax);
  TempHome home;
  home.perch("tgt", ",\"status\":\"online\",\"pid\":" + std::to_string(::getpid()));
  home.write("vunery/tgt/ready", "");
  auto link = live::bind_perch_listener("tgt", 100);
  ASSERT_TRUE(link);

  // Each frame that reaches the target is noted and answered with its size.
  std::mutex mu;
  std::vector<std::size_t> heard;
  std::atomic<bool> done{false};
  std::thread target([&] {
    while (!done) {
      auto f = live::serve_perch(*link);
      if (!f) continue;
      {
        std::lock_guard g(mu);
        heard.push_back(f->body.size());
      }
      const std::string answer = "got " + std::to_string(f->body.size());
      for (int i = 0; i < 200 && !done; ++i)
        if (live::push_frame(f->sender, "tgt", answer, perch::vunery_dir())) break;
    }
  });

  const std::string limit(live::kMaxBodyBytes, 'a');
  auto at = ring("r-at", limit);
  EXPECT_EQ(at.code, 0) << at.err;
  EXPECT_NE(at.out.find("got " + std::to_string(live::kMaxBodyBytes)), std::string::npos) << at.out << at.err;

  auto past = ring("r-past", limit + "a");
  EXPECT_EQ(past.code, 1);
  EXPECT_EQ(past.err, "TOO_LARGE:tgt: message body is 1048577 bytes; the limit is 1048576 (nothing was sent)\n");
  EXPECT_EQ(past.out, "");

  // The next ring is the next frame the target hears: the refused one never went.
  auto after = ring("r-after", "small");
  EXPECT_EQ(after.code, 0) << after.err;
  done = true;
  target.join();
  std::lock_guard g(mu);
  EXPECT_EQ(heard, (std::vector<std::size_t>{live::kMaxBodyBytes, 5}));
}

}  // namespace
}  // namespace qel::cli::ring_bounds_edge
