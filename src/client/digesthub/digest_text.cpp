#include "client/digesthub/digest_text.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "proto/text.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::client::digesthub {

using wire::msg::DigestEntry;
using proto::text::fold_white_space;

std::string render_digest_text(const std::vector<wire::msg::Turn>& turns) {
  std::string out;
  auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    out.append(a).append(b).append(c).push_back('\n');
  };
  for (const auto& t : turns) {
    if (t.input) line("» ", fold_white_space(*t.input));
    for (const auto& e : t.entries) {
      if (const auto* a = std::get_if<DigestEntry::Agent>(&e.v)) {
        auto text = fold_white_space(a->text);
        if (!text.empty()) line("  ", text);
      } else if (const auto* s = std::get_if<DigestEntry::ToolSprint>(&e.v)) {
        std::string list;
        for (const auto& u : s->tools) {
          if (!list.empty()) list += ", ";
          list += u.name;
          if (!u.arg.empty()) list += "(" + u.arg + ")";
        }
        line("  used: ", list);
      } else if (const auto* b = std::get_if<DigestEntry::Boundary>(&e.v)) {
        line("── /", b->kind, " ──");
      } else if (const auto* c = std::get_if<DigestEntry::Context>(&e.v)) {
        line("  + [", c->kind, "] " + fold_white_space(c->body));
      }
    }
  }
  return out;
}

namespace {

// Past this many edits between two documents every line of the later one counts as new:
// the search keeps a round per edit, and so many means the document was made anew.
constexpr int kMostEdits = 2000;

// Myers' search of the edit graph between `a` and `b`, one round per edit: round d
// holds, for each diagonal k = x - y from -d to d by 2, the furthest x that d edits
// reach on it (-1 off the grid). Gives which positions of `b` a shortest script keeps,
// or nothing past kMostEdits.
class EditSearch {
 public:
  EditSearch(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), n_(static_cast<int>(a.size())), m_(static_cast<int>(b.size())) {}

  std::optional<std::vector<bool>> kept() {
    rounds_.push_back({slide(0, 0)});
    for (int d = 0; !reached_end(d); ++d) {
      if (d == kMostEdits) return std::nullopt;
      std::vector<int> next;
      for (int k = -(d + 1); k <= d + 1; k += 2) next.push_back(step(d + 1, k));
      rounds_.push_back(std::move(next));
    }
    return walk_back();
  }

 private:
  int at(int d, int k) const {
    if (k < -d || k > d || (k + d) % 2 != 0) return -1;
    return rounds_[static_cast<std::size_t>(d)][static_cast<std::size_t>((k + d) / 2)];
  }
  int slide(int x, int y) const {
    while (x < n_ && y < m_ && a_[static_cast<std::size_t>(x)] == b_[static_cast<std::size_t>(y)]) ++x, ++y;
    return x;
  }
  bool reached_end(int d) const { return at(d, n_ - m_) == n_; }
  // Whether round d reaches diagonal k from k + 1 (a line of `b` taken) rather than from
  // k - 1 (a line of `a` left); the furthest of the two that stays on the grid.
  bool came_down(int d, int k) const {
    const int down = at(d - 1, k + 1), right = at(d - 1, k - 1);
    const bool down_ok = down >= 0 && down - k <= m_, right_ok = right >= 0 && right < n_;
    return down_ok && (!right_ok || down > right);
  }
  int step(int d, int k) const {
    if (came_down(d, k)) return slide(at(d - 1, k + 1), at(d - 1, k + 1) - k);
    const int right = at(d - 1, k - 1);
    if (right < 0 || right >= n_) return -1;
    return slide(right + 1, right + 1 - k);
  }
  std::vector<bool> walk_back() const {
    std::vector<bool> keep(static_cast<std::size_t>(m_), false);
    int x = n_, y = m_;
    for (int d = static_cast<int>(rounds_.size()) - 1; d > 0; --d) {
      const int k = x - y;
      const bool down = came_down(d, k);
      const int px = at(d - 1, down ? k + 1 : k - 1), py = px - (down ? k + 1 : k - 1);
      for (const int start = down ? px : px + 1; x > start; --x) keep[static_cast<std::size_t>(--y)] = true;
      x = px;
      y = py;
    }
    while (y > 0) keep[static_cast<std::size_t>(--y)] = true;
    return keep;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  const int n_, m_;
  std::vector<std::vector<int>> rounds_;
};

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::vector<std::size_t> new_lines(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  // What both share at the front and at the back is kept as it is; in between, a line
  // that only one side has is left out of the search, which leaves it little to do when
  // the window slid and grew.
  const std::size_t n = before.size(), m = now.size();
  std::size_t head = 0, tail = 0;
  while (head < n && head < m && before[head] == now[head]) ++head;
  while (tail < n - head && tail < m - head && before[n - 1 - tail] == now[m - 1 - tail]) ++tail;
  std::unordered_map<std::string_view, int> ids;
  for (std::size_t j = head; j < m - tail; ++j) ids.emplace(now[j], static_cast<int>(ids.size()));
  std::vector<bool> shared(ids.size(), false);
  std::vector<int> a, b;
  for (std::size_t i = head; i < n - tail; ++i)
    if (auto it = ids.find(before[i]); it != ids.end()) {
      a.push_back(it->second);
      shared[static_cast<std::size_t>(it->second)] = true;
    }
  std::vector<std::size_t> at;  // where each line of `b` stands in `now`
  for (std::size_t j = head; j < m - tail; ++j)
    if (const int id = ids.at(now[j]); shared[static_cast<std::size_t>(id)]) {
      b.push_back(id);
      at.push_back(j);
    }
  const auto keep = EditSearch(a, b).kept().value_or(std::vector<bool>(b.size(), false));
  std::vector<bool> old(m, false);
  std::fill(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(head), true);
  std::fill(old.end() - static_cast<std::ptrdiff_t>(tail), old.end(), true);
  for (std::size_t i = 0; i < b.size(); ++i) old[at[i]] = keep[i];
  std::vector<std::size_t> out;
  for (std::size_t j = 0; j < m; ++j)
    if (!old[j]) out.push_back(j);
  return out;
}

std::string FollowText::take(const wire::msg::DigestUpdate& update) {
  const auto from = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(update.from, turns_.size()));
  turns_.erase(turns_.begin() + from, turns_.end());
  turns_.insert(turns_.end(), update.turns.begin(), update.turns.end());
  auto lines = split_lines(render_digest_text(turns_));
  std::string out;
  for (const auto j : new_lines(lines_, lines)) out.append(lines[j]).push_back('\n');
  lines_ = std::move(lines);
  return out;
}

std::string digest_to_pretty_json(const wire::msg::Digest& digest) {
  return proto::json::to_pretty(wire::write_msg(digest));
}

std::string update_to_json(const wire::msg::DigestUpdate& update) {
  return proto::json::to_compact_shown(wire::write_msg(update));
}

}  // namespace qel::client::digesthub
