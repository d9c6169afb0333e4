// The QUIC runtime's own threads end with the process, but only once the process's
// other threads are through with it: they are joined as the statics go.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>

#include "net/quic/quic.hpp"
#include "net/quic/quic_test_util.hpp"
#include "platform/threads.hpp"

namespace qel::net::quic {
namespace {

using namespace testing;
using proto::identity::generate_keypair;
namespace threads = platform::threads;

// Run in a fresh process (the death test's own): a thread of the process dials only once
// the process is ending, and drops the last handle of its endpoints, which the runtime
// must still serve; then the process exits through its static destructors, which stop
// and join the runtime's threads. A hang is cut short.
[[noreturn]] void dial_as_the_process_ends() {
  ::alarm(60);
  auto server = Endpoint::bind(loopback_config(generate_keypair()));
  auto client = Endpoint::bind(loopback_config(generate_keypair()));
  if (!server || !client) std::_Exit(1);
  auto dialled = std::make_shared<std::atomic<bool>>(false);
  auto late = threads::process_crew().start(
      "", [s = std::optional(std::move(*server)), c = std::optional(std::move(*client)), dialled](std::stop_token stop) mutable {
        (void)threads::nap(stop, std::chrono::hours(1));
        {
          auto conn = c->connect(s->id(), s->local_addrs(), "qel-core/net/0", soon());
          dialled->store(conn.has_value());
        }
        c.reset();
        s.reset();
      });
  if (!late) std::_Exit(1);
  threads::process_crew().stop();
  threads::process_crew().join();
  if (!dialled->load() || threads::process_crew().running() != 0) std::_Exit(1);
  std::exit(3);
}

TEST(QuicRuntime, ServesTheProcessToItsEndThenEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(dial_as_the_process_ends(), ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace qel::net::quic
