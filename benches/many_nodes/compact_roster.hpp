// The simulated roster of a stand-in node: every member is a node of the run, so a row
// is numbers (whose, its stamp, its lease, its place), kept, merged and fitted to a
// frame by the roster store's and the catch-up's rules (checked against fit_roster
// itself by --verify).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::bench::many_nodes {

// One roster row as numbers: whose it is, its last-seen stamp, its lease, and its
// place in the offerer's roster (the order the frame carries the rows in).
struct CRow {
  std::uint32_t idx = 0, stamp = 0, place = 0;
  std::uint8_t lease = 0;
};
bool same_rows(const std::vector<CRow>& a, const std::vector<CRow>& b);
void by_place(std::vector<CRow>& rows);

// What a row costs in the exchange's frame, by member (the stamp has ten digits
// throughout).
struct FrameCosts {
  std::size_t fixed = 0;
  std::vector<std::uint32_t> row;
};

// A scratch mark per member, cleared by moving to the next generation.
struct Marks {
  std::vector<std::uint32_t> v;
  std::uint32_t gen = 0;
};

// A stand-in's roster: a row per member as the roster store keeps it (a new pair
// appended, a held one replaced in place by a strictly higher lease), its rows also
// sorted the way fit_roster reads them, the most recently seen first and, among equal
// stamps, in roster order.
class Compact {
 public:
  static constexpr std::uint8_t kNone = 0xFF;
  Compact(std::size_t n, std::uint32_t self, const FrameCosts& costs)
      : self_(self), costs_(costs), lease_(n, kNone), seq_(n, 0) {}

  bool has(std::uint32_t i) const { return lease_[i] != kNone; }
  std::uint32_t seq(std::uint32_t i) const { return seq_[i]; }
  std::size_t count() const { return count_; }
  std::size_t bytes() const {
    return lease_.capacity() + seq_.capacity() * 4 + (order_.capacity() + recent_.capacity()) * sizeof(Entry) +
           (order_least_.capacity() + recent_least_.capacity()) * 2;
  }

  void upsert(const CRow& r, std::uint32_t& next_seq);
  // A frame's rows merged as merge_rows does: the pairs new here appended in the
  // frame's order.
  void merge(const std::vector<CRow>& rows, std::uint32_t& next_seq);
  // The node's own row recorded afresh before an offer, as the daemon's roster offer does.
  void record_own(std::uint32_t stamp, std::uint32_t& next_seq);
  // fit_roster's choice on this roster, or fit_reply's when `shown` is the peer's offer,
  // each row with its place in the roster.
  std::vector<CRow> fit(std::size_t limit, const std::vector<CRow>* shown, Marks& marks);
  // Every row, in roster order.
  std::vector<CRow> all();

 private:
  struct Entry {
    std::uint32_t stamp, seq, key;  // key: the member's index, then its lease in the low byte
  };
  static bool newer(const Entry& a, const Entry& b) { return a.stamp != b.stamp ? a.stamp > b.stamp : a.seq < b.seq; }
  bool valid(const Entry& e) const { return lease_[e.key >> 8] == (e.key & 0xFF); }
  void push(const CRow& r) {
    recent_.push_back(Entry{r.stamp, seq_[r.idx], r.idx << 8 | r.lease});
    sorted_ = false;
  }
  std::vector<CRow> rows_of(std::vector<Entry> out) const;
  // The least cost of the rows from each entry on.
  void suffix_least(const std::vector<Entry>& list, std::vector<std::uint16_t>& least) const;
  // Recent rows sorted, and folded into the rest once there are many; a row replaced by
  // a higher lease leaves its old entry behind until then.
  void tidy();

  std::uint32_t self_;
  const FrameCosts& costs_;
  std::vector<std::uint8_t> lease_;
  std::vector<std::uint32_t> seq_;
  std::vector<Entry> order_, recent_;
  std::vector<std::uint16_t> order_least_, recent_least_;
  bool sorted_ = true;
  std::size_t count_ = 0, others_cost_ = 0;
  std::uint32_t own_stamp_ = 0;
};

}  // namespace qel::bench::many_nodes
