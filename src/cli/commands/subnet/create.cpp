// `qel subnet create`: mint a fresh subnet and print its joining material.
#include <algorithm>

#include "cli/args/prompt.hpp"
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/subnet/elevation.hpp"
#include "cli/commands/subnet/subnet_code.hpp"
#include "cli/commands/subnet/subnet_common.hpp"
#include "cli/core/output.hpp"
#include "cli/route/subnet_seeds.hpp"
#include "proto/oneline.hpp"
#include "store/access/access.hpp"
#include "store/trust/subnet.hpp"

namespace qel::cli {

using argparse::Arg;

// Only `open` declares the conflict, and it covers the pair. The fields start false, so neither
// flag given means the mode gets asked.
const argparse::Form<SubnetCreate>& verb_form(std::type_identity<SubnetCreate>) {
  static const auto f = argparse::form<SubnetCreate>(
      argparse::cmd("create")
          .about("Mint a fresh subnet and print its joining material")
          .more("This node becomes the sole seed-holder. Mints BOTH subnet keys — the member key (current "
                "6-digit code, `otpauth://` URI, terminal QR) and the admin key, whose provisioning material "
                "is shown HERE AND NOWHERE ELSE, EVER: scan it now or the subnet has no admin authority. Also "
                "states the subnet's control-surface mode — asked with no preselection unless "
                "`--open`/`--closed` says it outright. Gated behind OS elevation (the seed-reveal path)."),
      {
          Arg::pos("name", 1, &SubnetCreate::name).required().help("The new subnet's name"),
          Arg::flag("open", &SubnetCreate::open)
              .conflicts({"closed"})
              .help("Unlisted subjects are ALLOWED on every control surface (today's fleet posture). Skips the "
                    "mode question — for scripted creation"),
          Arg::flag("closed", &SubnetCreate::closed)
              .help("Unlisted subjects are BLOCKED unless an explicit rule allows. Skips the mode question — "
                    "for scripted creation"),
      });
  return f;
}

namespace {

std::string create_elevation_line(const std::string& name) {
  return "ELEVATION_REQUIRED: creating subnet '" + name +
         "' reveals its joining secret — re-run elevated (run as administrator / root)";
}

// The stated mode, else the answer to at most three prompts; none ends the command.
std::optional<store::Mode> settle_mode(const SubnetCreate& c) {
  // A flag settles the mode without touching the terminal, and `open` is looked at first.
  if (c.open) return store::Mode::Open;
  if (c.closed) return store::Mode::Closed;
  // The explanation goes to stderr, apart from the joining material, which is printed to stdout.
  print_stderr("Control-surface mode for subnet '" + proto::oneline::visible(c.name) +
               "' — the default posture for subjects no access rule names:\n"
               "  open    — allowed (today's fleet behavior)\n"
               "  closed  — blocked unless an explicit rule allows\n"
               "This is captured by each node as it joins, and there is no default: type one.\n");
  for (int asked = 0; asked < 3; ++asked) {
    auto answer = prompt_line("open or closed? ");
    // No answer at all ends the questions at once; only an answer that doesn't parse uses up a try
    // and asks again.
    if (!answer) return std::nullopt;
    if (auto m = parse_mode_answer(answer)) return m;
    proto::oneline::emit("Type `open` or `closed`.");
  }
  return std::nullopt;
}

// A subnet of this node's that captured no mode here: an older build minted it.
bool holds_uncaptured_subnet(const store::SubnetStore& subnets) {
  // With no subnets held, the access store is not even read.
  if (subnets.subnets.empty()) return false;
  const auto access = store::access::load_store_or_empty();
  // True as soon as one held subnet lacks a capture: holding home and lab with only home captured
  // gives true, with both captured false.
  return std::any_of(subnets.subnets.begin(), subnets.subnets.end(), [&](const auto& rec) {
    return std::none_of(access.captured_subnets.begin(), access.captured_subnets.end(),
                        [&](const auto& c) { return c.subnet == rec.name; });
  });
}

}  // namespace

// Checks run first, then the mode question, then the mint, the admin key proof and the save. Exit
// code 2 marks a bad name, an existing subnet or a missing mode, 3 that elevation is still needed,
// and 1 the other failures handled here.
int cmd_subnet_create(const std::string& name, bool open, bool closed) {
  store::SubnetStore store = store::subnet::load_store();
  // Refused before anything else: an unusable name would fail only after the ceremony.
  if (auto ok = store::subnet::check_name(name); !ok) {
    proto::oneline::emit("SUBNET_NAME_UNSAFE: " + ok.error().text() + " — nothing was created");
    return 2;
  }
  // Comes before the mode question, so a copy started through sudo does the asking and this
  // process stops. The stop code is 0 once a copy has run, 3 when none could be started.
  if (auto stop = elevation_gate(create_elevation_line(name))) return *stop;
  if (auto refused = refuse_damaged_subnet_store(true)) return *refused;
  // Only the verdict text is taken from this call, so an existing name is refused without printing
  // any code.
  if (store::subnet::find_record(store, name)) {
    proto::oneline::emit(show_subnet_code(SeedsAlreadyExists{name}, 0, Elevation::Elevated).verdict);
    return 2;
  }
  if (auto full = subnet_bound_refusal(store, name, false)) {
    proto::oneline::emit(*full);
    return 1;
  }
  auto mode = settle_mode(SubnetCreate{name, open, closed});
  // Reached after no answer or three unusable ones; nothing has been minted yet.
  if (!mode) {
    proto::oneline::emit("MODE_REQUIRED: subnet '" + name +
                   "' not created — its control-surface mode has no default and must be stated: re-run with "
                   "`--open` (unlisted subjects allowed) or `--closed` (unlisted subjects blocked unless a rule "
                   "allows)");
    return 2;
  }
  // Worked out before the mint, so the answer concerns subnets held earlier and not the one about
  // to be made.
  const bool heal_hint = holds_uncaptured_subnet(store);
  SubnetSeeds selection = resolve_subnet_seeds(store, std::nullopt, SubnetCreation{name, *mode});
  if (auto* bad = std::get_if<SeedsUnusable>(&selection); bad && bad->text != name) {
    // The store refused the name (it reserves ':'); nothing was written.
    proto::oneline::emit("SUBNET_CREATE_FAIL: " + bad->text);
    return 1;
  }
  SubnetCodeOutput out = render_subnet_material(selection, unix_now_secs(), elevation_state(), heal_hint);
  // Code 3 from the rendering asks for elevation again, with the same fallback as the gate:
  // relaunch, else print the command to re-run.
  if (out.exit_code == 3) {
    if (relaunch_self_elevated()) return 0;
    proto::oneline::emit_lines(elevation_hint(out.verdict));
    return 3;
  }
  std::vector<std::string> homed;
  // Only a newly minted subnet needs the proof and the save. The proof comes first, so a refusal
  // returns before persist_minted_subnet is called.
  if (out.fresh) {
    // std::get throws on another alternative and the admin seed is dereferenced unchecked, so
    // `fresh` must go with resolved seeds that include an admin seed.
    const auto& r = std::get<SeedsResolved>(selection);
    if (auto refusal = prove_admin_key_capture(r.name, *r.admin_seed, "create")) {
      proto::oneline::emit(*refusal);
      hold_elevated_window();
      return 1;
    }
    // The pointer refers into the local `store`, so that object must not change until the save
    // below is done.
    const auto* minted = store::subnet::find_record(store, name);
    if (!minted) {
      proto::oneline::emit("SUBNET_CREATE_FAIL: " + name + " was not minted");
      return 1;
    }
    auto saved = persist_minted_subnet(*minted);
    // Runs before the result is looked at, so files left by a failed save are handed back as well.
    give_home_to_owner();
    if (!saved) return saved.error().exit_code;
    homed = std::move(*saved);
  }
  // The daemon is waited for only when the rendering succeeded.
  if (out.exit_code == 0 && wait_daemon_online() != 0) return 1;
  if (out.body) {
    print_stdout(*out.body);
    // Flushed before the verdict so that the material and the verdict come out in that order.
    flush_standard_streams();
  }
  proto::oneline::emit(out.verdict);
  print_sync_home_for(homed);
  // Kept last because it waits for Enter in a terminal opened just for this run, after everything
  // has been printed.
  hold_elevated_window();
  return out.exit_code;
}

int verb_run(const SubnetCreate& c, const Invocation&) { return cmd_subnet_create(c.name, c.open, c.closed); }

}  // namespace qel::cli
