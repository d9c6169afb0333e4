// `qel spool-audit <id>`: the hidden diagnostic read of a perch's spool taker-audit.
#include "cli/core/commands.hpp"
#include "cli/core/output.hpp"
#include "proto/addr.hpp"
#include "proto/json_build.hpp"
#include "store/db/spool.hpp"
#include "store/perch/perch.hpp"

#include <filesystem>

namespace qel::cli {

using argparse::Arg;

const argparse::Form<SpoolAudit>& verb_form(std::type_identity<SpoolAudit>) {
  static const auto f = argparse::form<SpoolAudit>(
      argparse::cmd("spool-audit")
          .hidden()
          .about("Debug read of a perch's spool taker-audit: every retained row "
                 "with WHO took it (leg + sid + pid + take wall-ms). Hidden — a diagnostic surface, not a "
                 "public verb (so no docs-drift)"),
      {
          // Its own --json stands in for the global one, which it therefore does not get.
          Arg::pos("id", 1, &SpoolAudit::id).required().help("The endpoint id whose spool to read"),
          Arg::flag("json", &SpoolAudit::json).help("Emit the audit rows as JSON (default: a human table)"),
      });
  return f;
}

int cmd_spool_audit(const std::string& id, bool as_json) {
  auto fail = [&](const std::string& why) {
    proto::oneline::emit("SPOOL_AUDIT_FAIL:" + id + ": " + why);
    return 1;
  };
  if (auto ok = proto::identity::check_endpoint_id(id); !ok) return fail(proto::identity::fmt_id_error(ok.error()));
  std::vector<store::spool::AuditRow> rows;
  // A read: an endpoint without a spool holds no rows, and none is made for it.
  std::error_code ec;
  if (std::filesystem::exists(store::perch::spool_db_path(id), ec)) {
    auto got = store::spool::audit_rows(store::perch::endpoint_dir(id));
    if (!got) return fail(got.error().message);
    rows = std::move(*got);
  }
  if (as_json) {
    namespace json = proto::json;
    auto arr = json::make_array();
    auto opt_int = [](const std::optional<std::int64_t>& v) { return v ? json::make_int(*v) : json::JsonValue(); };
    for (const auto& r : rows) {
      auto o = json::make_object();
      json::set(o, "id", json::make_int(r.id));
      json::set(o, "from", json::make_string(r.from_id));
      json::set(o, "delivered", json::make_bool(r.delivered));
      json::set(o, "taken_leg", json::string_or_null(r.taken_leg));
      json::set(o, "taken_sid", json::string_or_null(r.taken_sid));
      json::set(o, "taken_pid", opt_int(r.taken_pid));
      json::set(o, "taken_at_ms", opt_int(r.taken_at_ms));
      json::push(arr, std::move(o));
    }
    print_stdout(json_text(arr) + "\n");
    return 0;
  }
  std::string out = "spool audit for " + id + " — " + std::to_string(rows.size()) + " row(s)\n";
  auto or_dash = [](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::optional<std::string>>) return v ? *v : std::string("-");
    else return v ? std::to_string(*v) : std::string("-");
  };
  for (const auto& r : rows) {
    out += "  #" + std::to_string(r.id) + " from=" + (r.from_id.empty() ? std::string("-") : r.from_id) + " ";
    out += r.delivered ? "taken by " + r.taken_leg.value_or("?") + " sid=" + or_dash(r.taken_sid) +
                             " pid=" + or_dash(r.taken_pid) + " at=" + or_dash(r.taken_at_ms)
                       : std::string("pending");
    out += "\n";
  }
  print_stdout(out);
  return 0;
}

int verb_run(const SpoolAudit& c, const Invocation&) { return cmd_spool_audit(c.id, c.json); }

}  // namespace qel::cli
