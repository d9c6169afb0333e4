// `qel subnet show-code`: show a subnet's current 6-digit pairing code (+ URI and QR).
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/subnet/elevation.hpp"
#include "cli/commands/subnet/subnet_code.hpp"
#include "cli/commands/subnet/subnet_common.hpp"
#include "cli/core/output.hpp"
#include "cli/route/subnet_seeds.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

using argparse::Arg;

// Prints the joining material of one subnet, as text or as JSON. The command refuses a damaged
// subnet store, loads the store, picks the subnet, and has `show_subnet_code` build a view that
// carries body, verdict and exit code. Exit code 3 leads to an elevated relaunch before anything
// is shown. The JSON form takes its fields back out of the view's verdict and body text, so it
// depends on the wording of one and the line order of the other.
const argparse::Form<SubnetShowCode>& verb_form(std::type_identity<SubnetShowCode>) {
  static const auto f = argparse::form<SubnetShowCode>(
      argparse::cmd("show-code")
          .about("Show a subnet's current 6-digit pairing code (+ URI and QR)")
          .more("The re-provisioning surface: prints the same joining material as `create` — current code, "
                "`otpauth://` URI, terminal QR, expiry. Gated behind OS elevation (or read the code from your "
                "authenticator app). With no name the node's sole subnet is used; if it holds several, the "
                "name is required (never guessed)."),
      {
          Arg::pos("name", 1, &SubnetShowCode::name)
              .help("Which subnet's code to show. Required only when the node holds several"),
      });
  return f;
}

namespace {

// The payload's n-th line (from 0), without its line end; none past the last.
std::optional<std::string> payload_line(const std::string& payload, std::size_t n) {
  // For "123456\notpauth:..." and n = 1 the loop runs once, finds the newline at 6 and leaves
  // `start` at 7.
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto nl = payload.find('\n', start);
    if (nl == std::string::npos) return std::nullopt;
    start = nl + 1;
  }
  if (start >= payload.size()) return std::nullopt;
  auto nl = payload.find('\n', start);
  std::string line = payload.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// The verdict "TOTP:home (elevated)" gives the subnet "home"; a verdict without the head leaves
// the name empty. A missing code becomes an empty string, a missing URI becomes null.
std::string show_code_json(const SubnetCodeOutput& view) {
  namespace jb = proto::json;
  std::string subnet;
  constexpr std::string_view head = "TOTP:", tail = " (elevated)";
  if (view.verdict.starts_with(head)) {
    subnet = view.verdict.substr(head.size());
    if (subnet.ends_with(tail)) subnet.resize(subnet.size() - tail.size());
  }
  std::string payload = view.body.value_or("");
  auto code = payload_line(payload, 0);
  auto uri = payload_line(payload, 1);
  auto doc = jb::make_object();
  jb::set(doc, "subnet", jb::make_string(subnet));
  jb::set(doc, "code", jb::make_string(code.value_or("")));
  jb::set(doc, "otpauth_uri", jb::string_or_null(uri));
  return json_text(doc);
}

int cmd_subnet_show_code(const std::optional<std::string>& name, bool json) {
  if (auto refused = refuse_damaged_subnet_store(false)) return *refused;
  store::SubnetStore store = store::subnet::load_store();
  SubnetSeeds selection = resolve_subnet_seeds(store, name, std::nullopt);
  SubnetCodeOutput view = show_subnet_code(selection, unix_now_secs(), elevation_state());
  // When the relaunch succeeds, the elevated process does the showing and this one ends with 0;
  // otherwise the hint is all that is printed.
  if (view.exit_code == 3) {
    if (relaunch_self_elevated()) return 0;
    proto::oneline::emit_lines(elevation_hint(view.verdict));
    return 3;
  }
  std::vector<std::string> homed;
  if (view.fresh) {
    // Nothing of the subnet store changed here: it is not written back.
    homed = backfill_home_subnets(store);
    give_home_to_owner();
  }
  // Only a success is given as JSON. A refusal falls through to the plain verdict below, even when
  // JSON was asked for.
  if (json && view.exit_code == 0) {
    print_stdout(show_code_json(view) + "\n");
    return 0;
  }
  if (view.body) {
    print_stdout(*view.body);
    // Flushed so that the body is out before the verdict line follows it.
    flush_standard_streams();
  }
  proto::oneline::emit(view.verdict);
  print_sync_home_for(homed);
  hold_elevated_window();
  return view.exit_code;
}

int verb_run(const SubnetShowCode& c, const Invocation& inv) { return cmd_subnet_show_code(c.name, inv.json); }

}  // namespace qel::cli
