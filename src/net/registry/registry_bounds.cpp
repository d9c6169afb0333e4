/*
 * Keeps a subnet's registry snapshot within kSnapshotMax by estimating its written size before
 * anything is added. The byte counters add up string lengths and rounded-up frames, and
 * upsert_within and label_fits charge the difference to a Room that the caller keeps in step with
 * the registry. first_without_room makes the same estimate from the files on disk. The verdict
 * functions write and read a small JSON record of which endpoints were left out, tied to the boot
 * it was written in.
 */
#include "net/registry/registry_bounds.hpp"

#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/proc/proc.hpp"
#include "platform/utf8.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "wire/mesh/feed_records.hpp"

namespace qel::net::registry {

namespace {

// The pretty form's frame around what the strings of a row, label or id take (its
// indents, keys, numbers, booleans and punctuation), each rounded up.
constexpr std::size_t kSnapshotFrame = 64;
constexpr std::size_t kIdFrame = 16;
constexpr std::size_t kRowFrame = 512;
constexpr std::size_t kListItemFrame = 12;
constexpr std::size_t kLabelFrame = 96;

// An absent value is counted as the four bytes of null.
std::size_t quoted_or_null(const std::optional<std::string>& s) { return s ? quoted_bytes(*s) : 4; }

std::size_t list_bytes(const std::vector<std::string>& items) {
  std::size_t n = 0;
  for (const auto& s : items) n += kListItemFrame + quoted_bytes(s);
  return n;
}

// What taking `grown` in place of `was` leaves of the room; false when it would pass it.
bool take(Room& room, std::size_t grown, std::size_t was) {
  // A change that does not grow is accepted even when the room is already past its limit, so an
  // overfull registry can still shrink.
  if (grown <= was) {
    // The min stops the unsigned count from wrapping below zero when more is given back than was
    // charged.
    room.used -= std::min(room.used, was - grown);
    return true;
  }
  // Landing exactly on the limit is allowed. With 1000 used of 1100, growing a row from 300 to 400
  // bytes fits, while growing it to 401 is refused and counted, leaving `used` as it was.
  if (room.used + (grown - was) > room.limit) {
    ++room.refused;
    return false;
  }
  room.used += grown - was;
  return true;
}

}  // namespace

// Counts the JSON string with its two quotes and its escapes. The letter a followed by a quote
// mark and a newline gives 2 + 1 + 2 + 2 = 7.
std::size_t quoted_bytes(std::string_view s) {
  // A byte that is not UTF-8 is written as U+FFFD (three bytes).
  const std::size_t high = platform::utf8::is_valid_utf8(s) ? 1 : 3;
  std::size_t n = 2;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
    else if (c < 0x20) n += 6;
    else n += c >= 0x80 ? high : 1;
  }
  return n;
}

// Numbers, booleans and keys are covered by kRowFrame, while each text of variable length is added
// by itself. A new string or list field in the written row has to be added here too, or the
// snapshot can outgrow its estimate.
std::size_t row_bytes(const Instance& row) {
  return kRowFrame + quoted_bytes(row.node) + quoted_or_null(row.resources) + quoted_or_null(row.node_label) +
         quoted_or_null(row.machine_id) + quoted_or_null(row.endpoint_type) + quoted_or_null(row.controller_node) +
         quoted_or_null(row.adapter) + list_bytes(row.shell_adapters) + list_bytes(row.recent_projects);
}

std::size_t label_bytes(std::string_view node, const NodeLabel& label) {
  return kLabelFrame + quoted_bytes(node) + quoted_bytes(label.label);
}

// Must add up the same parts that upsert_within and label_fits charge, or a total taken here would
// drift from a Room that is updated row by row.
std::size_t snapshot_bytes(const SubnetRegistry& reg) {
  std::size_t n = kSnapshotFrame;
  for (const auto& [id, rows] : reg.by_id) {
    n += kIdFrame + quoted_bytes(id);
    for (const auto& r : rows) n += row_bytes(r);
  }
  for (const auto& [node, l] : reg.node_labels) n += label_bytes(node, l);
  return n;
}

// The stale check comes before the charge, so an old row neither uses room nor counts as refused.
// `room.used` has to cover what the registry already holds, because only the difference is added
// to it.
Upsert upsert_within(SubnetRegistry& reg, std::string_view endpoint_id, Instance row, Room& room) {
  std::size_t was = 0;
  std::size_t grown = row_bytes(row);
  if (auto it = reg.by_id.find(std::string(endpoint_id)); it == reg.by_id.end()) {
    // The id's own cost is charged once, with its first row; later rows under the same id pay only
    // for themselves.
    grown += kIdFrame + quoted_bytes(endpoint_id);
  } else {
    for (const auto& stored : it->second)
      if (stored.node == row.node) {
        if (stored.epoch >= row.epoch) return Upsert::Stale;
        // The stored row is about to be replaced, so its size is credited against the new one.
        was = row_bytes(stored);
      }
  }
  if (!take(room, grown, was)) return Upsert::Refused;
  // The room is already charged here. The scan above has ruled out a stale row, so this call adds
  // or replaces and the charge matches what is stored.
  return upsert_instance(reg, endpoint_id, std::move(row));
}

// Charges the room but does not store the label. The caller has to apply the label after a true
// result; asking twice without storing it charges its growth twice.
bool label_fits(const SubnetRegistry& reg, std::string_view node, const NodeLabel& label, Room& room) {
  std::size_t was = 0;
  if (auto it = reg.node_labels.find(std::string(node)); it != reg.node_labels.end()) {
    if (it->second.epoch >= label.epoch) return true;  // stale: changes nothing
    was = label_bytes(node, it->second);
  }
  return take(room, label_bytes(node, label), was);
}

std::string too_large_words(const std::filesystem::path& file, std::uintmax_t size) {
  return "REGISTRY_SNAPSHOT_TOO_LARGE:" + file.stem().string() + ": " + file.string() + " is " +
         std::to_string(size) + " bytes, past the " + std::to_string(kSnapshotMax) +
         " bytes a subnet's registry snapshot holds; not read, so none of the endpoints it lists is shown or "
         "reached from here until this node's daemon writes it again within the bound";
}

// The error for a file that is too large still reaches the caller each time, but the message is
// emitted once per path for the life of the process. The set and its mutex are shared by all
// callers.
platform::fs::IoResult<std::string> read_snapshot_text(const std::filesystem::path& file) {
  auto text = platform::fs::read_state_file(file, kSnapshotMax);
  if (text || !platform::fs::is_too_large(text.error())) return text;
  static std::mutex mu;
  static std::set<std::string> said;
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  {
    // The lock covers only the set and is released before the message is emitted, so slow output
    // does not hold up other readers.
    std::lock_guard lock(mu);
    if (!said.insert(file.string()).second) return text;
  }
  // When the size cannot be read, the message gives one byte past the bound, the smallest size
  // that would be too large.
  proto::oneline::emit(too_large_words(file, ec ? kSnapshotMax + 1 : size));
  return text;
}

// Checks the subnets in the order given and returns the first one that lacks room, with its
// estimated use. Subnets without a file are passed over.
std::optional<std::pair<std::string, std::size_t>> first_without_room(const std::filesystem::path& dir,
                                                                      const std::vector<std::string>& subnets,
                                                                      std::size_t wanted) {
  for (const auto& subnet : subnets) {
    const auto file = dir / (subnet + ".json");
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    std::size_t used = 0;
    auto text = read_snapshot_text(file);
    if (!text && platform::fs::is_too_large(text.error())) {
      // A file past the bound is not parsed, so its size on disk stands in for the estimate, and
      // that alone is enough to report the subnet as full.
      used = static_cast<std::size_t>(std::filesystem::file_size(file, ec));
    } else if (text) {
      auto snap = wire::read_subnet_registry(*text);
      // One that does not read is rewritten whole by the next flush: it holds nothing here.
      if (snap) used = snapshot_bytes(SubnetRegistry::from_snapshot(std::move(*snap)));
    }
    if (used + wanted > kSnapshotMax) return std::pair{subnet, used};
  }
  return std::nullopt;
}

std::string registry_full_words(std::string_view subnet, std::size_t used, std::size_t wanted) {
  return "the registry of subnet '" + std::string(subnet) + "' holds about " + std::to_string(used) +
         " bytes, and " + std::to_string(wanted) + " more would pass its bound of " + std::to_string(kSnapshotMax) +
         " bytes";
}

std::filesystem::path verdict_path(const std::filesystem::path& dir) { return dir / "advertised.meta"; }

// The steady clock does not follow changes to the wall clock, but its zero point is unspecified.
// Compare these values only with others from the same boot.
std::uint64_t steady_now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The keys and value kinds here have to stay in step with parse_verdict, which rejects the whole
// text when a required one is missing.
std::string verdict_text(const TickVerdict& v) {
  namespace pj = proto::json;
  auto out = pj::make_object();
  pj::set(out, "began_ns", pj::make_number(v.began_ns));
  pj::set(out, "complete", pj::make_bool(v.complete));
  auto list = pj::make_array();
  for (const auto& l : v.left_out) {
    auto row = pj::make_object();
    pj::set(row, "endpoint", pj::make_string(l.endpoint));
    pj::set(row, "subnet", pj::make_string(l.subnet));
    pj::set(row, "used", pj::make_number(l.used));
    pj::set(row, "wanted", pj::make_number(l.wanted));
    pj::push(list, std::move(row));
  }
  pj::set(out, "left_out", std::move(list));
  pj::set(out, "boot", pj::make_string(v.boot));
  return pj::to_compact(out) + "\n";
}

// All or nothing: one left_out entry without a usable field discards the verdict, so a caller does
// not mistake a partial list for the full one. Only `boot` may be absent, and it then stays empty.
std::optional<TickVerdict> parse_verdict(std::string_view text) {
  namespace pj = proto::json;
  auto doc = pj::parse_value(text);
  if (!doc) return std::nullopt;
  auto number = [](const pj::JsonValue& obj, std::string_view key) -> std::optional<std::uint64_t> {
    auto m = pj::member(obj, key);
    return m ? pj::unsigned_of(*m) : std::nullopt;
  };
  auto text_of = [](const pj::JsonValue& obj, std::string_view key) -> std::optional<std::string> {
    auto m = pj::member(obj, key);
    return m ? pj::string_of(*m) : std::nullopt;
  };
  TickVerdict v;
  auto began = number(*doc, "began_ns");
  auto complete = pj::member(*doc, "complete");
  auto list = pj::member(*doc, "left_out");
  auto boot = text_of(*doc, "boot");
  if (!began || !complete || pj::kind_of(*complete) != pj::Kind::Bool || !list) return std::nullopt;
  v.began_ns = *began;
  // An older build wrote no boot: such a verdict is read, and judged by who wrote it.
  if (boot) v.boot = std::move(*boot);
  // The kind was checked to be Bool above, so the compact text can only be true or false.
  v.complete = pj::to_compact(*complete) == "true";
  for (const auto& row : pj::items(*list)) {
    auto endpoint = text_of(row, "endpoint");
    auto subnet = text_of(row, "subnet");
    auto used = number(row, "used");
    auto wanted = number(row, "wanted");
    if (!endpoint || !subnet || !used || !wanted) return std::nullopt;
    v.left_out.push_back({std::move(*endpoint), std::move(*subnet), static_cast<std::size_t>(*used),
                          static_cast<std::size_t>(*wanted)});
  }
  return v;
}

std::optional<TickVerdict> read_verdict(const std::filesystem::path& dir) {
  auto text = platform::fs::read_state_file(verdict_path(dir));
  if (!text) return std::nullopt;
  auto v = parse_verdict(*text);
  // began_ns has no meaning across a restart, so a verdict from another boot, or with no boot
  // recorded, is treated like a missing file.
  if (!v || v->boot.empty() || v->boot != platform::proc::boot_id()) return std::nullopt;
  return v;
}

}  // namespace qel::net::registry
