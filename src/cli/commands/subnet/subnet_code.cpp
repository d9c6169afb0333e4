/*
 * Turns a seed selection into a SubnetCodeOutput, and makes the user prove that a new admin key
 * reached an authenticator. The two renderers print nothing: they return the verdict, the body and
 * the exit code for the caller to act on, and render_subnet_material hands whatever is not a new
 * subnet to show_subnet_code. prove_admin_key_capture does its own printing and prompting, and it
 * changes no store, so a caller has to run it before it saves anything.
 */
#include "cli/commands/subnet/subnet_code.hpp"

#include <unistd.h>

#include <variant>

#include "cli/args/helpfmt.hpp"
#include "cli/attach/attach_prompt.hpp"
#include "cli/commands/subnet/qr.hpp"
#include "cli/core/output.hpp"
#include "platform/clock.hpp"
#include "proto/totp.hpp"

namespace qel::cli {

namespace totp = proto::totp;

std::string code_expiry_text(std::uint64_t now) { return totp::expiry_clock_text(now); }

namespace {

// The separator goes before each name but the first: "a" and "b" give "a, b", and an empty list
// gives an empty text.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
  return out;
}

// The code, the URI and the picture of the URI when it has one; each ends with a line feed.
std::string code_lines(const store::Seed& seed, std::string_view name, std::uint64_t now) {
  std::string uri = totp::provisioning_uri(seed, "qel", name);
  // The code is computed for the caller's `now`, not for a fresh clock reading, so it belongs to
  // the same moment as the expiry text that both callers add.
  std::string out = totp::current_code(seed, now) + "\n" + uri + "\n";
  if (auto qr = render_qr(uri)) out += *qr + "\n";
  return out;
}

}  // namespace

SubnetCodeOutput show_subnet_code(const SubnetSeeds& selection, std::uint64_t now, Elevation elevation) {
  // A local struct cannot use the function's parameters, so the two values it needs are carried as
  // members. Each kind of selection has its own overload; a new kind that no overload takes stops
  // the std::visit below from compiling.
  struct Visit {
    std::uint64_t now;
    Elevation elevation;
    SubnetCodeOutput operator()(const SeedsAmbiguous& a) const {
      return {"AMBIGUOUS_SUBNET: this node holds " + std::to_string(a.names.size()) + " subnets (" + joined(a.names) +
                  ") — name one: `qel subnet show-code <name>`",
              std::nullopt, 2, false};
    }
    SubnetCodeOutput operator()(const SeedsNoSubnets&) const {
      return {"NO_SUBNETS: this node belongs to no subnet — mint one with `qel subnet create <name>`", std::nullopt, 2,
              false};
    }
    SubnetCodeOutput operator()(const SeedsNoSuchSubnet& s) const {
      return {"NO_SUCH_SUBNET:" + s.name, std::nullopt, 2, false};
    }
    SubnetCodeOutput operator()(const SeedsAlreadyExists& s) const {
      return {"SUBNET_EXISTS:" + s.name + " — already a member; `qel subnet show-code " + s.name + "` shows its code",
              std::nullopt, 2, false};
    }
    // Exit code 1 sets a stored seed that cannot be read apart from the selections above, which
    // give 2 because the user can name another subnet.
    SubnetCodeOutput operator()(const SeedsUnusable& s) const {
      return {"CORRUPT_SEED:" + s.text + " — stored seed is unreadable; re-pair to re-provision", std::nullopt, 1,
              false};
    }
    SubnetCodeOutput operator()(const SeedsResolved& r) const {
      // Checked before code_lines runs, so without elevation neither the code nor the URI, which
      // carries the seed, is ever put into a string.
      if (elevation != Elevation::Elevated)
        return {"ELEVATION_REQUIRED: showing the code for subnet '" + r.name +
                    "' off this node needs an elevated process (run as administrator / root). Without elevation, "
                    "read the current code from your authenticator app instead — the seed was provisioned there at "
                    "pairing.",
                std::nullopt, 3, false};
      std::string body = code_lines(r.seed, r.name, now) + "Code expires at " + code_expiry_text(now) +
                         ". Codes rotate every " + std::to_string(totp::kStepSecs) +
                         "s — re-run for the next one, or scan the QR into your auth app.\n";
      // An admin seed in the selection is what marks the subnet as minted by this command; it sets
      // `fresh` and is not itself shown.
      return {"TOTP:" + r.name + " (elevated)", std::move(body), 0, r.admin_seed.has_value()};
    }
  };
  return std::visit(Visit{now, elevation}, selection);
}

SubnetCodeOutput render_subnet_material(const SubnetSeeds& selection, std::uint64_t now, Elevation elevation,
                                        bool heal_hint) {
  const auto* r = std::get_if<SeedsResolved>(&selection);
  // Without an admin seed nothing was just minted, so failures and plain resolved subnets take the
  // common path. Past this line `r` is not null and holds an admin seed.
  if (!r || !r->admin_seed) return show_subnet_code(selection, now, elevation);
  if (elevation != Elevation::Elevated)
    return {"ELEVATION_REQUIRED: creating subnet '" + r->name +
                "' reveals its joining secret — re-run elevated (run as administrator / root)",
            std::nullopt, 3, false};
  // Only the member seed goes into the body. The admin seed is shown by prove_admin_key_capture
  // alone.
  std::string body = "--- MEMBER KEY ---\n" + code_lines(r->seed, r->name, now);
  body += "\nWhat this key is for:\n";
  body += "- join new nodes to this subnet from anywhere\n";
  body += "- share with others whose node(s) need to join the subnet\n";
  body += "- view the key again using `qel subnet show-code [" + r->name + "]`\n";
  body += "- scan the QR above with your auth app to pair again later\n\n";
  body += "Run `qel subnet join " + r->name + "` on other machines to have them join.\n";
  body += "Code expires at " + code_expiry_text(now) + ".\n";
  body += "This node captured that mode as its own enforced fallback, exactly as a joining node does.";
  if (heal_hint)
    body +=
        " A subnet minted by an older build captured nothing — heal one by running `qel api access-refresh <subnet>` "
        "from that node's engine room.";
  body += "\n";
  return {"SUBNET CREATED: " + r->name + " (this node is the sole seed-holder)", std::move(body), 0, true};
}

namespace {

void clear_screen() {
  (void)stdout_color_enabled();
  // Erases the visible screen, then the scrollback, then moves the cursor home. Without the second
  // sequence the admin key could still be read by scrolling up.
  print_stdout("\x1b[2J\x1b[3J\x1b[H");
  flush_standard_streams();
}

}  // namespace

std::optional<std::string> prove_admin_key_capture(std::string_view subnet, const store::Seed& admin_seed,
                                                   std::string_view ceremony) {
  const std::string cer(ceremony);
  // Tested before anything is printed: with no terminal on standard input no code could be typed,
  // and the key would have been shown for nothing.
  if (::isatty(0) != 1)
    return "CAPTURE_PROOF_REQUIRES_TERMINAL: the " + cer +
           " ceremony proves the admin key was captured by an authenticator, which needs an interactive terminal. "
           "Nothing was changed.";
  // The " (admin)" suffix gives the entry a label of its own, so the authenticator shows it apart
  // from the member key of the same subnet.
  std::string uri = totp::provisioning_uri(admin_seed, "qel", std::string(subnet) + " (admin)");
  std::string text = "--- ADMIN KEY (" + cer + ") ---\n" + uri + "\n";
  if (auto qr = render_qr(uri)) text += *qr + "\n";
  text +=
      "Shown once, here, and never again. Scan it into your authenticator NOW. There is no command that shows it "
      "again — not on this node, not on any member node. Losing it loses subnet administration permanently.\n";
  text += "\nWhat this key is for:\n";
  text += "- access any `qel endpoint engine-room` linked to subnet " + std::string(subnet) +
          ", then tell `engine-room` (a limited QEL agent) how you want access modified:\n";
  text += "  1. update the node's security mode (open/closed)\n";
  text += "  2. manage access rules for the node and its endpoints\n";
  text += "  3. optionally collaborate with other agents to grant the access rules they need\n";
  text += "- admin key doubles as a member key - join new nodes to this subnet\n\n";
  text += "To prove the capture, type the CURRENT 6-digit code your authenticator shows for this new entry.\n";
  print_stdout(text);
  // Flushed so that the key and its instructions are on the screen before the prompt asks for a
  // code.
  flush_standard_streams();
  // Only a wrong code uses up an attempt; a failed prompt or a cancel returns at once. The key
  // stays visible between attempts so that it can still be scanned, and each way out of the loop
  // clears the screen first.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto answer = rc::prompt_in_raw_mode("current admin code (Esc cancels): ");
    if (auto* f = std::get_if<rc::PromptFailed>(&answer)) {
      clear_screen();
      return "CAPTURE_PROOF_UNAVAILABLE: " + f->text + ". Nothing was changed.";
    }
    if (std::holds_alternative<rc::PromptCancelled>(answer)) {
      clear_screen();
      return "CAPTURE_CANCELLED: the admin key was not proven captured; the " + cer +
             " did not complete and nothing was changed.";
    }
    const auto& line = std::get<rc::PromptDone>(answer).line;
    // The clock is read again for each answer, since scanning the key may take longer than one
    // code lasts. Milliseconds become the Unix seconds that the code check works in.
    if (totp::code_in_window(admin_seed, line, platform::clock::now_ms() / 1000)) {
      clear_screen();
      return std::nullopt;
    }
    proto::oneline::emit("wrong code (attempt " + std::to_string(attempt) +
                         "/3) — read the CURRENT code from the newly added authenticator entry");
  }
  clear_screen();
  return "CAPTURE_PROOF_FAILED: three wrong codes; the " + cer +
         " did not complete and nothing was changed. Re-run it when the authenticator entry is in place.";
}

}  // namespace qel::cli
