/*
 * Keeps a roster as one lease and one sequence number per member, plus entries sorted newest first
 * for filling a frame. Entries live in two runs, a large settled one and a small recent one, which
 * tidy() sorts and sometimes folds together before fit() or all() reads them. The node's own row
 * stays out of both runs and is added when rows are produced. Sequence numbers come from the
 * caller's counter and give the roster order.
 */
#include "compact_roster.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace qel::bench::many_nodes {

bool same_rows(const std::vector<CRow>& a, const std::vector<CRow>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const CRow& x, const CRow& y) {
    return x.idx == y.idx && x.stamp == y.stamp && x.lease == y.lease;
  });
}
void by_place(std::vector<CRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const CRow& x, const CRow& y) { return x.place < y.place; });
}

void Compact::upsert(const CRow& r, std::uint32_t& next_seq) {
  const std::uint32_t i = r.idx;
  // 0xFF marks an absent member, so a held lease can be at most 254.
  if (r.lease >= kNone) std::abort();
  if (!has(i)) {
    lease_[i] = r.lease;
    seq_[i] = next_seq++;
    ++count_;
    if (i == self_) {
      own_stamp_ = r.stamp;
    } else {
      push(r);
      others_cost_ += costs_.row[i];
    }
  } else if (lease_[i] < r.lease) {
    // The old entry stays in its run, but its key carries the old lease, so valid() rejects it.
    // The sequence number is kept, so the row holds its place.
    lease_[i] = r.lease;
    if (i == self_) own_stamp_ = r.stamp;
    else push(r);
  }
}

void Compact::merge(const std::vector<CRow>& rows, std::uint32_t& next_seq) {
  std::vector<CRow> fresh;
  for (const auto& r : rows) {
    if (has(r.idx)) upsert(r, next_seq);
    else fresh.push_back(r);
  }
  // Rows may arrive newest first; sorting by place makes the new sequence numbers follow the
  // sender's roster order.
  by_place(fresh);
  for (const auto& r : fresh) upsert(r, next_seq);
}

void Compact::record_own(std::uint32_t stamp, std::uint32_t& next_seq) {
  const std::uint8_t held = has(self_) ? lease_[self_] : 0;
  if (!has(self_)) {
    seq_[self_] = next_seq++;
    ++count_;
  }
  // A row handed over with lease 0 becomes 1 here, while a higher lease is kept; the stamp is
  // replaced either way.
  lease_[self_] = std::max<std::uint8_t>(1, held);
  own_stamp_ = stamp;
}

std::vector<CRow> Compact::fit(std::size_t limit, const std::vector<CRow>* shown, Marks& marks) {
  ++marks.gen;
  std::size_t total = costs_.fixed + others_cost_ + (has(self_) ? costs_.row[self_] : 0);
  if (shown)
    for (const auto& s : *shown) {
      // A row is left out when the peer showed it at the same or a higher lease. The mark keeps a
      // row shown twice from being subtracted twice.
      if (s.idx == self_ || !has(s.idx) || lease_[s.idx] > s.lease || marks.v[s.idx] == marks.gen) continue;
      marks.v[s.idx] = marks.gen;
      total -= costs_.row[s.idx];
    }
  tidy();
  std::vector<Entry> out;
  out.reserve(std::min<std::size_t>(count_, 512));
  auto usable = [&](const Entry& e) { return valid(e) && marks.v[e.key >> 8] != marks.gen; };
  if (total <= limit) {
    for (const auto* list : {&order_, &recent_})
      for (const auto& e : *list)
        if (usable(e)) out.push_back(e);
  } else {
    std::size_t used = costs_.fixed + (has(self_) ? costs_.row[self_] : 0);
    if (used > limit) std::abort();
    // Row by row, the newest first, each that still fits; done once none left could.
    std::size_t a = 0, b = 0;
    for (;;) {
      // Stale entries can only make this minimum too low, which costs extra steps but never ends
      // the search early. With limit 1000 and used 950, a least cost of 60 stops and 40 goes on.
      const std::size_t least = std::min<std::size_t>(a < order_.size() ? order_least_[a] : SIZE_MAX,
                                                      b < recent_.size() ? recent_least_[b] : SIZE_MAX);
      if (least == SIZE_MAX || limit - used < least) break;
      const bool first = b == recent_.size() || (a < order_.size() && newer(order_[a], recent_[b]));
      const Entry& e = first ? order_[a++] : recent_[b++];
      if (!usable(e)) continue;
      const std::size_t c = costs_.row[e.key >> 8];
      if (used + c > limit) continue;
      used += c;
      out.push_back(e);
    }
  }
  return rows_of(std::move(out));
}

std::vector<CRow> Compact::all() {
  tidy();
  std::vector<Entry> out;
  for (const auto* list : {&order_, &recent_})
    for (const auto& e : *list)
      if (valid(e)) out.push_back(e);
  auto rows = rows_of(std::move(out));
  by_place(rows);
  return rows;
}

std::vector<CRow> Compact::rows_of(std::vector<Entry> out) const {
  if (has(self_)) out.push_back(Entry{own_stamp_, seq_[self_], self_ << 8 | lease_[self_]});
  std::vector<CRow> rows;
  rows.reserve(out.size());
  for (const auto& e : out) rows.push_back(CRow{e.key >> 8, e.stamp, e.seq, static_cast<std::uint8_t>(e.key & 0xFF)});
  return rows;
}

// Works from the back: costs 200, 180, 210 give 180, 180, 210.
void Compact::suffix_least(const std::vector<Entry>& list, std::vector<std::uint16_t>& least) const {
  least.resize(list.size());
  std::uint16_t m = UINT16_MAX;
  for (std::size_t i = list.size(); i-- > 0;) {
    m = std::min<std::uint16_t>(m, static_cast<std::uint16_t>(costs_.row[list[i].key >> 8]));
    least[i] = m;
  }
}

void Compact::tidy() {
  if (sorted_) return;
  sorted_ = true;
  std::sort(recent_.begin(), recent_.end(), newer);
  // Below 256 recent entries the settled run is left alone and its minimums stay usable; from 256
  // on, both runs are merged and stale entries dropped.
  if (recent_.size() >= 256) {
    std::vector<Entry> merged;
    merged.reserve(count_);
    std::size_t a = 0, b = 0;
    while (a < order_.size() || b < recent_.size()) {
      const bool first = b == recent_.size() || (a < order_.size() && newer(order_[a], recent_[b]));
      const Entry& e = first ? order_[a++] : recent_[b++];
      if (valid(e)) merged.push_back(e);
    }
    order_.swap(merged);
    recent_.clear();
    recent_.shrink_to_fit();
    suffix_least(order_, order_least_);
  }
  suffix_least(recent_, recent_least_);
}

}  // namespace qel::bench::many_nodes
