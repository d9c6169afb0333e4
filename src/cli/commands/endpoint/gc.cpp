// `qel endpoint gc`: census the perch tree for perch directories that outlived their endpoint.
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/commands/endpoint/gc_records.hpp"
#include "cli/core/output.hpp"
#include "proto/json.hpp"
#include "proto/json_build.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

using argparse::Arg;

// Prints what the perch collector found and, when asked, what it removed. The classifying and
// deleting happen inside gc::collect; cmd_endpoint_gc counts the returned rows by verdict and
// renders them as one JSON document or as indented text. Both forms work from the same report and
// share one exit code. The helpers from gc_records supply the JSON records and the manual
// remedies.
const argparse::Form<EndpointGc>& verb_form(std::type_identity<EndpointGc>) {
  static const auto f = argparse::form<EndpointGc>(
      argparse::cmd("gc")
          .about("Census the perch tree for perch directories that outlived their endpoint")
          .more("REPORTS BY DEFAULT AND DELETES NOTHING. A perch directory is residue only when it carries NO "
                "endpoint record — no `info.json` — because the perch dir plus its record IS the endpoint record "
                "on this node (the registry is an address table, and every offline endpoint is legitimately absent "
                "from it). Age and last-touched are never consulted: a dormant endpoint, a suspended session and a "
                "long-idle live agent all look \"old\".")
          .more("Even then only part of the residue is deletable. A recordless dir holding a SPOOL keeps the only "
                "surviving copy of whatever was queued for it, and an EMPTY dir is also what a bringup owns "
                "mid-create — both are refused permanently and REPORTED by path with the manual remedy. A refused "
                "directory also shields everything beneath it: refusing means the contents are not modified "
                "either. `--reap` removes exactly the rest."),
      {
          Arg::flag("reap", &EndpointGc::reap)
              .help("Also REMOVE the RESIDUE-REAPABLE directories the census names (recordless, spool-less, non-empty, "
                    "no write "
                    "in flight, no held child, no refused ancestor). Everything else is still only reported. The "
                    "census itself "
                    "prints identically with and without this flag"),
      });
  return f;
}

namespace {

namespace gc = store::perchgc;
namespace json = proto::json;

// Pads on the right with spaces so that the next column lines up: a label of 17 characters at
// width 24 gets 7 spaces.
std::string padded(std::string_view s, std::size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');  // labels and ids: a longer one is printed whole
  return out;
}

}  // namespace

int cmd_endpoint_gc(bool reap, bool as_json) {
  // The reap flag is passed straight to the collector, so any removal has already happened when
  // this returns; everything below only reports.
  const gc::GcReport run = gc::collect(store::perch::vunery_dir(), reap);
  // An unreadable root is kept apart from an empty tree, which would otherwise look the same, with
  // zero rows. This test precedes the JSON branch, so the failure is a plain line under --json
  // too.
  if (!run.root_listed) {
    proto::oneline::emit("PERCH-GC: the perch tree root could not be read (" + run.root.string() +
                         ") — nothing was classified and nothing was removed.");
    return 1;
  }
  const std::size_t total = run.rows.size();
  std::size_t occupied = 0, reaped = 0;
  for (const auto& r : run.rows) {
    occupied += gc::is_occupied(r.verdict) ? 1 : 0;
    // Counted from the row's own flag and not from its verdict, so a reapable directory whose
    // removal failed is not counted as reaped.
    reaped += r.reaped ? 1 : 0;
  }
  const std::size_t reapable = gc::count_with_verdict(run, gc::Verdict::ResidueReapable);
  const std::size_t spool = gc::count_with_verdict(run, gc::Verdict::ResidueWithSpool);
  const std::size_t empty = gc::count_with_verdict(run, gc::Verdict::ResidueEmpty);
  const std::size_t shielded = gc::count_with_verdict(run, gc::Verdict::ShieldedByRefusedParent);
  // Settled before the output form is chosen, so text and JSON runs return the same code. Refused
  // directories do not make it 1; only failed removals do.
  const int code = run.failures.empty() ? 0 : 1;

  // This branch returns by itself, and the failures go into the document instead of being emitted
  // as lines, so the output stays a single JSON line.
  if (as_json) {
    auto doc = json::make_object();
    json::set(doc, "root", json::make_string(run.root.string()));
    json::set(doc, "reap", json::make_bool(reap));
    json::set(doc, "total", json::make_number(total));
    json::set(doc, "occupied", json::make_number(occupied));
    json::set(doc, "reapable", json::make_number(reapable));
    json::set(doc, "refused_with_spool", json::make_number(spool));
    json::set(doc, "refused_empty", json::make_number(empty));
    json::set(doc, "shielded", json::make_number(shielded));
    json::set(doc, "reaped", json::make_number(reaped));
    auto entries = json::make_array();
    // Rows keep the collector's order. Nesting is not rebuilt here; each record carries its depth
    // instead.
    for (const auto& r : run.rows) json::push(entries, gc_record_json(r));
    json::set(doc, "entries", std::move(entries));
    auto failures = json::make_array();
    for (const auto& f : run.failures) json::push(failures, gc_failure_json(f));
    json::set(doc, "failures", std::move(failures));
    print_json_line(doc);
    return code;
  }

  std::string out = "PERCH-GC root=" + shown_text(run.root.string()) + "\n";
  for (const auto& r : run.rows) {
    // Two spaces per level: a row at depth 2 is indented by 4, which shows it beneath its
    // ancestors as long as the row order is kept.
    const std::string indent(2 * r.depth, ' ');
    // `REAPED ` and the blank alternative are both seven characters wide, so verdicts start in the
    // same column whether or not the row was removed.
    out += std::string(r.reaped ? "REAPED " : "       ") + indent + padded(gc::verdict_label(r.verdict), 24) + " " +
           shown_padded(r.name, 26) + " " + shown_text(r.path.string()) + "\n";
    // Nine spaces put the remedy two columns to the right of the verdict it belongs to, at every
    // depth. Verdicts without a remedy get no second line.
    if (auto remedy = gc_remedy(r.verdict)) out += std::string(9, ' ') + indent + "remedy: " + std::string(*remedy) + "\n";
  }
  out += "PERCH-GC SUMMARY: " + std::to_string(total) + " perch dir(s) — " + std::to_string(occupied) + " occupied, " +
         std::to_string(reapable) + " reapable, " + std::to_string(spool) + " refused (spool), " +
         std::to_string(empty) + " refused (empty), " + std::to_string(shielded) + " shielded by a refused parent\n";
  // With --reap the count is printed even if it is 0. Without it, the hint to pass --reap appears
  // only when at least one row is reapable.
  if (reap)
    out += "PERCH-GC: removed " + std::to_string(reaped) + " dir(s).\n";
  else if (reapable > 0)
    out += "PERCH-GC: report only — nothing was deleted. Pass --reap to remove the " + std::to_string(reapable) +
           " RESIDUE-REAPABLE dir(s); every other row above is refused permanently and needs the manual remedy it "
           "names.\n";
  else
    out += "PERCH-GC: report only — nothing was deleted, and nothing qualifies for removal.\n";
  print_stdout(out);
  // Failures come after the whole census has been printed, one line each with the path and the
  // reason, so they do not break up the table.
  for (const auto& f : run.failures) proto::oneline::emit("PERCH-GC: NOT removed " + f.path.string() + " — " + f.message);
  return code;
}

int verb_run(const EndpointGc& r, const Invocation& inv) { return cmd_endpoint_gc(r.reap, inv.json); }

}  // namespace qel::cli
