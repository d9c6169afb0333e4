/*
 * Builds roster rows by reading perch directories on disk, one scan for the top level and another
 * for the nested perches of one parent. The top-level scan loads the registry's addresses once,
 * turns each directory into a full row, a "corrupt" row or nothing, and sorts at the end. The
 * nested scan keeps the order its listing gives and looks up liveness and address separately for
 * each perch. Both report their outcome and row count to a probe stage.
 */
#include "cli/route/roster_enum.hpp"

#include <algorithm>
#include <map>

#include "platform/utf8.hpp"
#include "store/db/registry.hpp"
#include "store/perch/perch.hpp"
#include "store/db/probe.hpp"

namespace qel::cli::roster {

namespace fs = std::filesystem;
namespace probe = store::registry;

LocalRosterRow row_from_info(const fs::path& root, const fs::path& perch, store::InfoJson record) {
  LocalRosterRow row;
  row.id = record.id;
  std::error_code ec;
  // Anything named ready whose metadata reads.
  row.ready = fs::exists(fs::status(perch / "ready", ec)) && !ec;
  row.alive = store::info_json::is_live(perch);
  row.unbound = store::info_json::is_unbound(perch);
  row.address = store::registry::lookup_address(row.id, root);
  row.endpoint_type = record.state;
  // Moved last, because the id and state above are copied out of the record first.
  row.record = std::move(record);
  return row;
}

namespace {

// The row of one perch from a record read once and the registry's addresses read once.
LocalRosterRow listed_row(const fs::path& perch, store::info_json::ListedRecord listed,
                          const std::map<std::string, std::string, std::less<>>& addresses) {
  LocalRosterRow row;
  row.id = listed.record.id;
  std::error_code ec;
  row.ready = fs::exists(fs::status(perch / "ready", ec)) && !ec;
  row.alive = listed.live;
  row.unbound = listed.unbound;
  // An id absent from the registry's map leaves the address empty.
  if (auto a = addresses.find(row.id); a != addresses.end()) row.address = a->second;
  row.endpoint_type = listed.record.state;
  row.record = std::move(listed.record);
  return row;
}

}  // namespace

std::vector<LocalRosterRow> roster_enumerate(std::optional<PerchNames>* perch_names) {
  auto stage = probe::probe_begin("roster.enumerate", "none");
  const fs::path vunery = store::perch::vunery_dir();
  std::vector<LocalRosterRow> rows;
  std::error_code ec;
  fs::directory_iterator it(vunery, ec);
  if (ec) {
    stage.end("outcome=read_dir_error rows=0 error=" + ec.message());
    return rows;
  }
  // Set only once the directory has opened, so a caller can tell an empty set (listed, no perches)
  // from no set (could not be listed).
  if (perch_names) perch_names->emplace();
  const auto addresses = store::registry::addresses(vunery);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failed step ends the scan, and the rows gathered so far are still sorted and returned.
    if (ec) break;
    std::error_code tec;
    // Links are not followed: a link to a perch is no perch of its own.
    if (!it->is_directory(tec) || it->is_symlink(tec)) continue;
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    if (auto rec = store::info_json::read_listed(dir)) {
      rows.push_back(listed_row(dir, std::move(*rec), addresses));
      // A record that read is a regular file: the directory is a perch.
      if (perch_names && platform::utf8::is_valid_utf8(name)) (*perch_names)->insert(name);
      continue;
    }
    std::error_code fec;
    // Reached when the record did not read. A regular info.json still marks a perch, shown as
    // "corrupt" under its directory name, which must therefore be valid UTF-8; a directory without
    // one gives no row.
    if (fs::is_regular_file(dir / "info.json", fec) && platform::utf8::is_valid_utf8(name)) {
      rows.push_back(LocalRosterRow{name, "corrupt", std::nullopt, false, false, false, std::nullopt});
      if (perch_names) (*perch_names)->insert(name);
    }
  }
  // The rows stay put while their order is found: a row with its record is costly to move.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, not rows: ids b, a, c give the order 1, 0, 2. Bytes compare as unsigned, so an
  // id starting with 0xC3 (195) follows one starting with 'z' (122); as a signed char it would be
  // -61 and come first.
  std::stable_sort(order.begin(), order.end(), [&rows](std::size_t a, std::size_t b) {
    const auto& x = rows[a].id;
    const auto& y = rows[b].id;
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
      return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
    });
  });
  std::vector<LocalRosterRow> sorted;
  sorted.reserve(rows.size());
  // Each index occurs once in the order, so no row is moved from twice.
  for (auto i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
  stage.end("outcome=returned rows=" + std::to_string(rows.size()) + " producer=scan_complete");
  return rows;
}

std::vector<NestedRosterEntry> scan_nested(std::string_view parent) {
  auto stage = probe::probe_begin("roster.nested", "none");
  stage.line("parent=" + std::string(parent));
  const fs::path vunery = store::perch::vunery_dir();
  std::vector<NestedRosterEntry> out;
  for (const auto& [dir, custody_only] : store::perch::list_nested_perches(vunery, parent)) {
    const std::string name = dir.filename().string();
    // A custody-only directory has no record to read, so its entry carries no row.
    if (custody_only) {
      if (platform::utf8::is_valid_utf8(name)) out.push_back({name, dir, std::nullopt});
      continue;
    }
    if (auto rec = store::info_json::read(dir)) out.push_back({name, dir, row_from_info(vunery, dir, std::move(*rec))});
  }
  stage.end("outcome=returned rows=" + std::to_string(out.size()) + " producer=scan_complete");
  return out;
}

}  // namespace qel::cli::roster
