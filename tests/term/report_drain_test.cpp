// A cursor report the terminal cannot take waits on a thread of its own, which the end
// of the process stops.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/process_end.hpp"
#include "support/wait.hpp"
#include "term/pty.hpp"
#include "term/collect_sink.hpp"
#include "term/reader.hpp"

using namespace qel::term;
using namespace std::chrono_literals;

namespace {


// Run in a fresh process (the death test's own): a surface on pipes, whose input side is
// full and never read, asks for the cursor; the report waits for room that never comes,
// and the end of the process must still stop and join its thread. A hang is cut short.
[[noreturn]] void end_the_process_with_a_report_waiting() {
  ::alarm(60);
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC | O_NONBLOCK) != 0) std::_Exit(1);
  qel::platform::Fd program_out(out[1]), program_in(in[0]);
  PtySurface s;
  s.reader = qel::platform::Fd(out[0]);
  s.writer = std::make_shared<PtyWriter>();
  s.writer->fd = qel::platform::Fd(in[1]);
  const std::string chunk(4096, 'x');
  while (::write(in[1], chunk.data(), chunk.size()) > 0) {
  }
  auto sink = std::make_shared<test::Collect>();
  auto h = reader::start_reader(s, sink, nullptr);
  if (!h) std::_Exit(1);
  if (::write(program_out.get(), "a\x1b[6nb", 6) != 6 || !sink->wait_for("ab", 20000)) std::_Exit(1);
  if (!qel::test::wait_until([&] { return h->cursor_answers() == 1; }, 20s)) std::_Exit(1);
  qel::test::exit_after_process_end(2);  // the hub's and the report's
}

TEST(CursorReport, TheEndOfTheProcessStopsAReportWaitingForRoom) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_the_process_with_a_report_waiting(), testing::ExitedWithCode(3), "");
}

}  // namespace
