#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/reader.hpp"

using qel::term::reader::CursorFilter;

namespace {

// Runs chunks through the filter; "<R>" marks where a report was answered.
std::string run(const std::vector<std::string>& chunks, bool end = true) {
  CursorFilter f;
  std::string out, seen;
  auto flush = [&](std::string& o) { seen += o; o.clear(); };
  auto answer = [&] { seen += "<R>"; };
  for (auto& c : chunks) {
    f.filter_chunk(c, out, flush, answer);
    flush(out);
  }
  if (end) {
    f.flush_held(out);
    flush(out);
  }
  return seen;
}

}  // namespace

TEST(CursorFilter, CutsAndAnswersRequests) {
  struct Case { std::vector<std::string> chunks; std::string want; };
  const Case cases[] = {
      {{"abc\x1b[6ndef"}, "abc<R>def"},
      {{"abc\x1b", "[6ndef"}, "abc<R>def"},          // split across reads
      {{"\x1b[", "6", "n"}, "<R>"},
      {{"\x1b[6x"}, "\x1b[6x"},                      // not a request: passes on in order
      {{"\x1b\x1b[6n"}, "\x1b<R>"},                   // first ESC passes, second starts it
      {{"tail\x1b["}, "tail\x1b["},                   // end of output releases the held bytes
      {{"\x1b[6n\x1b[6n"}, "<R><R>"},
      {{"plain"}, "plain"},
  };
  for (auto& c : cases) EXPECT_EQ(run(c.chunks), c.want);
}

TEST(CursorFilter, HeldBytesWaitForTheNextChunk) {
  CursorFilter f;
  std::string out;
  int answers = 0;
  f.filter_chunk("ab\x1b[", out, [](std::string&) {}, [&] { ++answers; });
  EXPECT_EQ(out, "ab");
  EXPECT_EQ(f.held(), 2);
}

TEST(CursorReport, DefaultAndFromSource) {
  struct Src : qel::term::CursorSource {
    std::pair<std::uint16_t, std::uint16_t> cursor_position() override { return {5, 12}; }
  } src;
  EXPECT_EQ(qel::term::reader::cursor_report(nullptr), "\x1b[1;1R");
  EXPECT_EQ(qel::term::reader::cursor_report(&src), "\x1b[5;12R");
}
