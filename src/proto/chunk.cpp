/*
 * Cuts an over-long EVENT into numbered EVENT-PART texts. `split_event` first rules out whatever
 * fits, does not parse as an EVENT or leaves too little room, then `piece_end` walks the body in
 * budget-sized steps. Wrapping waits until all pieces are known, because every part states the
 * total, and one id from `part_id` ties them together.
 */
#include "proto/chunk.hpp"

#include <cstdint>

#include "proto/text.hpp"

namespace qel::proto::chunk {

namespace {

constexpr std::string_view kClose = "</EVENT>";
constexpr std::uint32_t kIdMultiplier = 0x7F4A7C15u;

bool is_cont(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Stops at zero, since an unsigned difference would wrap to a huge budget when the attributes
// alone exceed the limit.
std::size_t sat_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// End of the piece that starts at `start` with `budget` bytes: the last character
// boundary within the budget, or the first one past it when a single character is
// wider than the budget.
std::size_t piece_end(std::string_view body, std::size_t start, std::size_t budget) {
  const std::size_t target = start + budget;
  if (target >= body.size()) return body.size();
  std::size_t e = target;
  while (e > start && is_cont(body[e])) --e;
  // A piece must move past `start`, or the loop in `split_event` would never finish.
  if (e > start) return e;
  e = target;
  while (e < body.size() && is_cont(body[e])) ++e;
  return e;
}

}  // namespace

std::string part_id(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto since = now.time_since_epoch();
  std::uint32_t v = 0;
  if (since >= system_clock::duration::zero()) {
    const auto secs = duration_cast<seconds>(since);
    const auto ns = duration_cast<nanoseconds>(since - secs).count();
    // Unsigned arithmetic wraps at 32 bits, which leaves the same low digits as the full product
    // would.
    v = (static_cast<std::uint32_t>(secs.count()) * 1000000000u + static_cast<std::uint32_t>(ns)) * kIdMultiplier;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(8, '0');
  for (int i = 7; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kHex[v & 0xF];
  return out;
}

std::vector<std::string> split_event(std::string_view text, std::size_t limit) {
  return split_event(text, limit, std::chrono::system_clock::now());
}

std::vector<std::string> split_event(std::string_view t, std::size_t limit,
                                     std::chrono::system_clock::time_point now) {
  const auto alone = [&] { return std::vector<std::string>{std::string(t)}; };
  if (t.size() <= limit) return alone();
  if (!t.starts_with('<')) return alone();
  const std::size_t gt = t.find('>', 1);
  if (gt == std::string_view::npos) return alone();
  const std::string_view header = t.substr(1, gt - 1);
  std::string_view tag = header;
  std::string_view attrs;
  if (const std::size_t sp = header.find(' '); sp != std::string_view::npos) {
    tag = header.substr(0, sp);
    attrs = text::trim(header.substr(sp + 1));
  }
  // An EVENT-PART fails here as well, so a part is never cut again.
  if (tag != "EVENT") return alone();
  const std::size_t after = gt + 1;
  if (t.size() - after < kClose.size() || !t.ends_with(kClose)) return alone();
  const std::string_view body = t.substr(after, t.size() - kClose.size() - after);

  // The fixed markup with the eight-digit id takes 46 bytes, so an overhead of 55 leaves nine for
  // the sequence, enough up to 9999/9999. With a limit of 400 a later piece gets 345 bytes.
  const std::size_t later_budget = sat_sub(limit, part_overhead);
  const std::size_t first_budget = sat_sub(limit, first_part_overhead + attrs.size());
  if (first_budget < min_piece || later_budget < min_piece) return alone();
  // Pieces are never empty, so an EVENT without a body has nothing to cut; passing it
  // on whole keeps it from vanishing.
  if (body.empty()) return alone();

  std::vector<std::string_view> pieces;
  for (std::size_t start = 0; start < body.size();) {
    // Cuts respect characters, not entities: `&amp;` may end up in two parts, so the pieces have
    // to be joined before unescaping.
    const std::size_t end = piece_end(body, start, pieces.empty() ? first_budget : later_budget);
    pieces.push_back(body.substr(start, end - start));
    start = end;
  }

  const std::string id = part_id(now);
  const std::string n = std::to_string(pieces.size());
  std::vector<std::string> parts;
  parts.reserve(pieces.size());
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    std::string p = "<EVENT-PART seq=\"";
    p += std::to_string(k + 1);
    p += '/';
    p += n;
    p += "\" id=\"";
    p += id;
    p += '"';
    if (k == 0 && !attrs.empty()) {
      p += ' ';
      p += attrs;
    }
    p += '>';
    p += pieces[k];
    p += "</EVENT-PART>";
    parts.push_back(std::move(p));
  }
  return parts;
}

}  // namespace qel::proto::chunk
