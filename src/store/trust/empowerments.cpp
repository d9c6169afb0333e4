/*
 * Stores which subnets a session seat is empowered for, one file in each session directory. Reads
 * treat failure as holding nothing, so a bad file grants no authority. Moving empowerments retires
 * the old file before writing the new one, and the steps report their outcome through the variant
 * in EmpowermentTransfer.
 */
#include "store/trust/empowerments.hpp"

#include <algorithm>
#include <system_error>

#include "proto/json_codec.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/trust_files.hpp"
#include "store/util/store_file.hpp"

namespace qel::store {

bool Empowerments::contains(std::string_view subnet) const {
  return std::find(subnets.begin(), subnets.end(), subnet) != subnets.end();
}

const proto::json::RecordDef<Empowerments>& Empowerments::json_def() {
  static const proto::json::RecordDef<Empowerments> d{
      "Empowerments", {proto::json::field("subnets", &Empowerments::subnets, proto::json::Read::Defaulted)}};
  return d;
}

void Empowerments::add_subnet(std::string_view subnet) {
  if (!contains(subnet)) subnets.emplace_back(subnet);
}

}  // namespace qel::store

namespace qel::store::empowerments {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFile = "empowerments.json";

// Compares the paths as text after folding "." and "..", without touching the disk, so it also
// works for files that do not exist; symbolic links are not resolved.
bool same_path(const Path& a, const Path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

Path path_for(std::string_view session_key) { return perch::session_dir(session_key) / kFile; }

Empowerments load_at(const Path& path) {
  auto text = trust_files::read_utf8(path);
  if (!text) return {};
  auto e = read_store_record<Empowerments>(*text);
  if (!e) return {};
  return std::move(*e);
}

Empowerments load(std::string_view session_key) { return load_at(path_for(session_key)); }

IoResult<void> save_at(const Path& path, const Empowerments& e) {
  return trust_files::save(path, proto::json::to_pretty_record(e), false);
}

IoResult<void> grant(std::string_view session_key, std::string_view subnet) {
  auto e = load(session_key);
  e.add_subnet(subnet);
  return save_at(path_for(session_key), e);
}

// Seats are sibling directories, so the parent of this seat's directory is scanned. If it cannot
// be opened, nothing is removed and the count is 0.
std::size_t revoke_other_seats(std::string_view session_key) {
  const Path own = perch::session_dir(session_key);
  std::error_code ec;
  fs::directory_iterator it(own.parent_path(), ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (const auto& entry : it) {
    if (same_path(entry.path(), own)) continue;
    std::error_code rm;
    // fs::remove returns false without an error for a missing file, so seats that held no file are
    // not counted.
    if (fs::remove(entry.path() / kFile, rm) && !rm) ++removed;
  }
  return removed;
}

// A missing file sets no error and so returns false, like a removed one. The error returned is
// that of the emptying write, not of the failed removal.
qel::Result<bool, std::string> retire_file(const Path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (!ec) return false;
  if (auto w = save_at(path, {}); !w) return std::unexpected(w.error().text);
  return true;
}

// The old file is read first, since retiring destroys its contents, and retired before the new one
// is written. A failure in between therefore leaves no two seats holding the same empowerments.
EmpowermentTransfer move_between(const Path& from, const Path& to) {
  if (same_path(from, to)) return {EmpowermentTransfer::Nothing{}};
  const auto held = load_at(from);
  auto retired = retire_file(from);
  // Tested after retiring, so a file that is empty or does not parse is cleared away too.
  if (held.subnets.empty()) return {EmpowermentTransfer::Nothing{}};
  if (!retired) return {EmpowermentTransfer::OldKept{from.string(), retired.error()}};
  if (auto w = save_at(to, held); !w) return {EmpowermentTransfer::SaveFailed{w.error().text}};
  return {EmpowermentTransfer::Moved{held.subnets, *retired}};
}

EmpowermentTransfer transfer(std::string_view old_key, std::string_view new_key) {
  return move_between(path_for(old_key), path_for(new_key));
}

std::string bringup_notice(std::string_view subnet) {
  return "empowered for " + std::string(subnet) +
         " via admin bring-up \u2014 this seat may set that subnet's control-surface modes until the session ends or "
         "the controller detaches";
}

}  // namespace qel::store::empowerments
