/*
 * Turns what this node's files hold about its key, label, perch records and adapters into display
 * text, lookups and refusal lines. Lookups report a missing or unusable source as none, false or
 * an empty string, and the helpers that return an optional line leave the printing to their
 * caller. Adapter choice runs in steps: list_harness_adapters gives the sorted names,
 * choose_adapter settles on one or hands the list back as its error, and
 * print_adapter_choice_needed words the refusal from such a list.
 */
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cli/core/record_routines.hpp"
#include "cli/args/helpfmt.hpp"
#include "cli/core/output.hpp"
#include "cli/route/node_part.hpp"
#include "platform/host.hpp"
#include "platform/result.hpp"
#include "runtime/launch/shell_adapters.hpp"
#include "proto/identity.hpp"
#include "runtime/manifest/manifest.hpp"
#include "store/context/engine_room.hpp"
#include "store/identity/node_key.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

// An empty label counts as no label. With the label "desk" and an id that starts 3fa9c1d27b the
// result is "desk (3fa9c1d2…)"; an id shorter than eight characters is shown whole, because substr
// stops at the end of the string.
std::string node_display_from(const std::optional<std::string>& label, const std::optional<std::string>& node_hex) {
  if (!node_hex || node_hex->empty()) return "this node";
  std::string short_id = node_hex->substr(0, 8) + "\u2026";
  if (label && !label->empty()) return shown_text(*label) + " (" + short_id + ")";
  return short_id;
}

// Folds a missing id into the empty string, so a caller that compares ids has to read empty as
// unknown, not as some node's id.
std::string self_node_id_hex() { return try_self_node_id_hex().value_or(""); }

std::optional<std::string> try_self_node_id_hex() { return store::identity::own_node_hex(); }

std::string self_node_display() {
  // A display never mints the node key; a node without one shows as "this node".
  return node_display_from(platform::host::machine_label(), try_self_node_id_hex());
}

std::string target_here(std::string_view target) {
  if (auto here = endpoint_here(target)) return std::move(*here);
  return std::string(target);
}

std::string surfaces_text(const std::vector<std::string>& names) {
  if (names.empty()) return "every surface";
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::optional<proto::EndpointType> perch_endpoint_type(std::string_view name) {
  if (name.empty()) return std::nullopt;
  // The type is parsed from the record's `state` field; the empty name is turned away before a
  // directory is built from it.
  auto rec = store::info_json::read(store::perch::endpoint_dir(name));
  if (!rec) return std::nullopt;
  return proto::parse_endpoint_type(rec->state);
}

bool endpoint_exists(std::string_view id) {
  // The error_code overload keeps a filesystem error from throwing, so a path that cannot be
  // queried, for want of permission for instance, gives false just as a missing one does.
  std::error_code ec;
  auto st = std::filesystem::status(store::perch::endpoint_dir(id), ec);
  return !ec && std::filesystem::exists(st);
}

std::optional<std::string> reserved_name_error(std::string_view id) {
  return store::engine_room::reserved_name_error(id);
}

std::optional<std::string> invalid_id_line(std::string_view id) {
  auto ok = proto::identity::check_endpoint_id(id);
  if (ok) return std::nullopt;
  return "INVALID_ID:" + std::string(id) + ": " + proto::identity::fmt_id_error(ok.error());
}

std::optional<std::string> invalid_target_line(std::string_view target) {
  auto a = proto::addr::parse_address(target);
  if (a) return std::nullopt;
  // An error in the id part takes the id rule's own text, so that it is worded as invalid_id_line
  // words it; an error in another part brings its own message.
  const auto& e = a.error();
  return "INVALID_ID:" + std::string(target) + ": " +
         (e.part == proto::addr::AddrPart::Id ? proto::identity::fmt_id_error(e.source) : e.message());
}

std::vector<std::string> list_harness_adapters() {
  std::vector<std::string> names;
  for (const auto& a : harness_adapters_only(runtime::adapters::load_all_adapters(store::perch::adapters_dir())))
    names.push_back(a.manifest.adapter.name);
  // Sorting has to come first, since unique drops only neighbouring duplicates. A name left in
  // twice would make choose_adapter see two candidates where there is one.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

qel::Result<std::string, std::vector<std::string>> choose_adapter(const std::optional<std::string>& explicit_spec,
                                                                    const std::optional<std::string>& recorded,
                                                                    const std::vector<std::string>& harness) {
  // Neither an explicit spec nor a recorded one is looked up in `harness` here. An empty `harness`
  // ends in the error just as several names do, and the caller tells the two apart by the size of
  // the list.
  if (explicit_spec) return *explicit_spec;
  if (recorded) return *recorded;
  if (harness.size() == 1) return harness.front();
  return std::unexpected(harness);
}

std::vector<std::string> order_candidates(const std::vector<std::string>& candidates,
                                          const std::vector<std::string>& preferred) {
  std::vector<std::string> out;
  // `has` looks at the output built so far, so a repeated name is kept once. With candidates {a,
  // b, c, a} and preferred {b, x, b} the result is {b, a, c}: x is dropped because it is no
  // candidate.
  auto has = [&](const std::string& n) { return std::find(out.begin(), out.end(), n) != out.end(); };
  for (const auto& p : preferred)
    if (std::find(candidates.begin(), candidates.end(), p) != candidates.end() && !has(p)) out.push_back(p);
  for (const auto& c : candidates)
    if (!has(c)) out.push_back(c);
  return out;
}

void print_rendered(std::string_view text) { emit_rendered(text); }

void print_no_such_endpoint(std::string_view id_v, std::string_view verb) {
  const std::string id(id_v);
  print_rendered("NO_SUCH_ENDPOINT:" + id + ": `endpoint " + std::string(verb) +
                 "` works on an endpoint that already exists — mint this one with `qel endpoint create " + id +
                 "`, or check the spelling with `qel endpoint list`");
}

void print_adapter_choice_needed(std::string_view id_v, const std::vector<std::string>& names) {
  const std::string id(id_v);
  if (names.empty()) {
    print_rendered("NO_HARNESS_ADAPTER:" + id +
                   ": this node has no registered harness adapter to run a session under (`qel adapter list`)");
    return;
  }
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  print_rendered("ADAPTER_CHOICE_NEEDED:" + id + ": this node has " + std::to_string(names.size()) +
                 " harness adapters (" + joined + ") — pick one with `--adapter <name>`");
}

}  // namespace qel::cli

#include "store/perch/info_json.hpp"

namespace qel::cli {

std::string with_seal_suffix(std::string_view verdict, const std::optional<std::string>& seal_id) {
  std::string out(verdict);
  if (seal_id) out += " seal=" + *seal_id;
  return out;
}

std::optional<std::string> commune_drop_dir(const std::optional<store::InfoJson>& record) {
  if (!record || !record->adapter) return std::nullopt;
  auto loaded = runtime::adapters::resolve_adapter_spec(store::perch::adapters_dir(), *record->adapter);
  if (!loaded) return std::nullopt;
  const auto& dir = loaded->manifest.session.commune_dir;
  if (!dir) return std::nullopt;
  // An absolute directory needs no cwd in the record; a relative one without a cwd gives none
  // instead of being resolved against this process's own directory. With cwd /work/app and
  // commune_dir "drop" the result is /work/app/drop. The path is only composed here, not checked
  // for existence.
  std::filesystem::path p(*dir);
  if (p.is_absolute()) return p.string();
  if (!record->cwd) return std::nullopt;
  return (std::filesystem::path(*record->cwd) / p).string();
}

}  // namespace qel::cli
