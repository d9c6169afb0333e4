// `qel subnet join`: pair this machine into an existing subnet (guided).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "cli/args/prompt.hpp"
#include "cli/commands/subnet/defs_subnet.hpp"
#include "cli/commands/subnet/elevation.hpp"
#include "cli/commands/subnet/subnet_code.hpp"
#include "cli/commands/subnet/subnet_common.hpp"
#include "cli/core/output.hpp"
#include "cli/core/seams.hpp"
#include "cli/core/wait_notice.hpp"
#include "cli/route/subnet_seeds.hpp"
#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "proto/totp.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/identity/node_key.hpp"
#include "store/trust/revocation.hpp"
#include "store/trust/roster.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/visibility.hpp"

namespace qel::cli {

using argparse::Arg;

// Built on the first call and handed out by reference afterwards, so the returned form lives until
// the program ends. The unnamed argument carries no data; its type alone picks the overload for
// this verb.
const argparse::Form<SubnetJoin>& verb_form(std::type_identity<SubnetJoin>) {
  static const auto f = argparse::form<SubnetJoin>(
      argparse::cmd("join")
          .about("Pair this machine into an existing subnet (guided)")
          .more("Finds a member machine on this machine or the local network and runs the code-authenticated pairing "
                "ceremony against it. Prompts for the name and code when omitted (interactive terminals). "
                "Gated behind OS elevation — joining enrolls this whole machine."),
      {
          Arg::pos("name", 1, &SubnetJoin::name).help("The subnet to join (as named on the member machine)"),
          Arg::opt("code", &SubnetJoin::code)
              .help("The current 6-digit code (`qel subnet show-code` on a member machine, or your authenticator app)"),
          Arg::flag("verbose", &SubnetJoin::verbose)
              .help("Print a detailed discovery trace (rendezvous attempts, elapsed vs deadline, the last "
                    "concrete error) when the search struggles or fails — for diagnosing a join that can't "
                    "find a member"),
      });
  return f;
}

// The step is a whole-number division, so all the seconds within one step print the same number:
// with a 30-second step, 1000000000 gives 33333333. A plus sign is added only for an offset of
// zero or more, since to_string already writes the minus: 0 prints as "+0s", -2 as "-2s".
std::string ceremony_clock_line(std::uint64_t unix_secs, std::int64_t offset, bool corrected) {
  return "  ceremony clock: TOTP step " + std::to_string(unix_secs / proto::totp::kStepSecs) + ", offset " +
         (offset >= 0 ? "+" : "") + std::to_string(offset) + "s, " +
         (corrected ? "NTP-corrected" : "UNCORRECTED (raw system clock — no NTP server answered)") + "\n";
}

namespace {

// How long the daemon looks for a member before it gives up.
constexpr std::chrono::seconds kSearchBudget{75};

std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }

// A code as typed or pasted, without the white space around it.
std::string typed_code(std::string_view code) { return std::string(proto::totp::trim_code(code)); }

// The tail of a successful join, reached only once the pairing reply was ok. The success line is
// printed and flushed first, so it is out before any of the store work that follows. Nothing after
// it changes the exit code, which is 0.
int join_succeeded(const std::string& name) {
  print_stdout("JOINED SUBNET: " + name + "\n");
  flush_standard_streams();
  // The daemon wrote the new subnet; the first one becomes the home of endpoints without one.
  auto homed = backfill_home_subnets(store::subnet::load_store());
  // Comes after the backfill, so that whatever an elevated run has written to the state home by
  // then is handed over as well.
  give_home_to_owner();
  print_sync_home_for(homed);
  // Loaded again rather than reused, so the code display works from the store as it stands after
  // the backfill.
  auto store = store::subnet::load_store();
  auto view = show_subnet_code(resolve_subnet_seeds(store, name, std::nullopt), unix_now_secs(), elevation_state());
  if (view.body) {
    print_stdout(*view.body);
    flush_standard_streams();
  }
  proto::oneline::emit("Machines in " + in_quotes(name) +
               " will see each other shortly (the first sync can take a minute) — check with `qel subnet status "
                       "--nodes` on either machine.");
  // Last on purpose: the pause for Enter has to come after everything the user should read.
  hold_elevated_window();
  return 0;
}

}  // namespace

int cmd_subnet_join(const std::optional<std::string>& name_arg, const std::optional<std::string>& code_arg,
                    bool verbose) {
  // The gate has two call sites, and one of them tests on each path. With `--code`, false differs
  // from true, so elevation is tested here, before any prompt or search. Without it, false equals
  // false and this call passes; the call with `late` true, after a member is found, does the test
  // instead. Changing the arguments at one site means checking the other.
  if (auto stop = require_elevation(false, code_arg.has_value())) return *stop;
  // An empty name names no subnet: it counts as none given.
  std::optional<std::string> name = name_arg && !name_arg->empty() ? name_arg : std::nullopt;
  if (!name) name = prompt_line("Subnet name: ");
  if (!name) {
    proto::oneline::emit("USAGE: a subnet name is required — `qel subnet join <name>` (or run interactively)");
    return 2;
  }
  // Runs before the name reaches the store lookup, the daemon or a message to a member, which is
  // why the refusal can say that nobody was contacted.
  if (auto ok = store::subnet::check_name(*name); !ok) {
    proto::oneline::emit("SUBNET_NAME_UNSAFE: " + ok.error().text() + " — no member was contacted");
    return 2;
  }
  if (auto refused = refuse_damaged_subnet_store(true)) return *refused;
  // A subnet already held ends the command here, before the daemon is needed. The exit code tells
  // the two cases apart: 1 when the roster has a tombstone for this node, 0 for an ordinary
  // member, so repeating a finished join counts as success.
  if (store::subnet::find_record(store::subnet::load_store(), *name)) {
    // A member shut this node out: holding the subnet no longer makes it a member.
    if (auto own = store::identity::own_node_hex(); own && store::roster::load().is_tombstoned(*name, *own)) {
      // A pairing under the seed it was revoked under is refused: the way back waits for
      // the rotation, as `subnet status` says.
      proto::oneline::emit("REVOKED_MEMBER:" + *name + " — this node was REVOKED from subnet '" + *name +
                           "' by a member and is no longer let in; it comes back only by " +
                           store::revocation::way_back(*name));
      return 1;
    }
    proto::oneline::emit("ALREADY_MEMBER:" + *name + " — this machine already holds the subnet");
    return 0;
  }
  // Checked after the lookup above, so a subnet already held is reported as such and not as one
  // too many.
  if (auto full = subnet_bound_refusal(store::subnet::load_store(), *name, true)) {
    proto::oneline::emit(*full);
    return 1;
  }
  if (wait_daemon_online() != 0) return 1;
  auto conn = client::BrokerClient::connect(client::broker_socket_name(), platform::clock::now_ms());
  if (!conn) {
    proto::oneline::emit("BROKER_CONNECT_FAIL: " + conn.error().text);
    return 1;
  }
  client::BrokerClient& b = *conn;
  proto::oneline::emit("Searching for a " + in_quotes(*name) + " member (this machine and the local network)…");
  if (verbose) {
    // The starting value is the raw system time, with no offset and marked uncorrected; it is what
    // gets printed unless the current seams supply a ceremony clock.
    CeremonyClock clock{unix_now_secs(), 0, false};
    if (auto seams = SeamsScope::current(); seams->ceremony_clock) clock = seams->ceremony_clock();
    proto::oneline::emit(ceremony_clock_line(clock.unix_secs, clock.offset, clock.corrected));
  }
  // For an exchange that itself failed, with an error in place of a reply. A reply that refuses
  // the join goes through print_join_failure. It returns 1 so that callers can print and leave in
  // one statement.
  auto transport_fail = [&](const std::string& text) {
    proto::oneline::emit("JOIN_FAIL:" + *name + ": " + text);
    return 1;
  };

  // Set only on the path that prompts for the code, after a member was met. Its presence later
  // decides which request is sent and whether a wrong code may be typed again.
  std::optional<std::uint64_t> meeting;
  std::string code;
  const std::string search_what = "Searching for a " + in_quotes(*name) + " member";
  if (!code_arg) {
    // A terminal gets one line counting down the search; a log gets the periodic lines.
    const bool tty = ::isatty(2) == 1;
    // Declared before the thread, which holds a reference to it, so it outlives the thread.
    std::atomic<bool> stop{false};
    std::optional<WaitNotice> notice;
    std::thread ticker;
    if (tty) notice.emplace(search_what, kSearchBudget);
    else ticker = std::thread([&stop] { search_progress_ticker(stop); });
    auto met = client::pair_meet(b, *name, verbose);
    // Done before the result is looked at, because the branches below return early and destroying
    // a std::thread that is still joinable ends the program. Dropping the notice here also ends
    // the countdown before other lines are printed.
    stop = true;
    if (ticker.joinable()) ticker.join();
    notice.reset();
    if (!met) return transport_fail(met.error().text);
    if (auto* refused = std::get_if<wire::msg::PairJoinReply>(&*met)) {
      print_join_failure(*name, *refused);
      return 1;
    }
    const auto& member = std::get<wire::msg::MetMember>(*met);
    // The delayed half of the gate: a search that finds nobody ends without asking for elevation.
    // If an elevated copy did the work, its exit code is returned and the meeting made by this
    // process goes unused.
    if (auto stop_code = require_elevation(true, false)) return *stop_code;
    proto::oneline::emit("Found a " + in_quotes(*name) + " member (" + member.member_hex.substr(0, 12) +
                         "…) — enter its CURRENT 6-digit code.");
    auto typed = prompt_line("6-digit code: ");
    if (!typed) {
      proto::oneline::emit("USAGE: the current 6-digit code is required — `--code <CODE>` (or run interactively)");
      return 2;
    }
    meeting = member.session_id;
    code = typed_code(*typed);
  } else {
    code = typed_code(*code_arg);
  }

  // Up to three codes can be tried against one meeting: a wrong first or second code prompts
  // again, a wrong third one is reported as a failure. With `--code` there is no meeting, so the
  // first reply settles it. Only the retry branch continues, and only below attempt 3, so each run
  // of the loop ends in a return inside it.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // With the code given, this is where the search for a member runs.
    std::optional<WaitNotice> searching;
    if (!meeting && ::isatty(2) == 1) searching.emplace(search_what, kSearchBudget);
    // Taken before the request because pair_join includes the search. A code that was current when
    // given can expire meanwhile: codes rotate every 30 seconds and the search may take up to 75.
    // The two times let code_outlived_text tell that case from a mistyped code.
    const auto given_at = unix_now_secs();
    auto reply =
        meeting ? client::pair_code_submit(b, *meeting, code) : client::pair_join(b, *name, code, std::nullopt);
    searching.reset();
    if (!reply) return transport_fail(reply.error().text);
    if (reply->ok) return join_succeeded(*name);
    if (reply->class_ == "wrong-code" && meeting && attempt < 3) {
      auto again = prompt_line("Wrong code (codes rotate every 30s) — enter the CURRENT code: ");
      if (!again) {
        proto::oneline::emit("JOIN_FAIL:" + *name + ": wrong code");
        return 1;
      }
      // Only the code changes; the session id is kept, so the next attempt goes to the member
      // already found without a new search.
      code = typed_code(*again);
      continue;
    }
    // The search, not the code, may be what failed it.
    if (auto late = reply->class_ == "wrong-code" && !meeting ? code_outlived_text(*name, given_at, unix_now_secs())
                                                               : std::nullopt) {
      proto::oneline::emit_lines(*late);
      return 1;
    }
    print_join_failure(*name, *reply);
    return 1;
  }
  return 1;
}

int verb_run(const SubnetJoin& c, const Invocation&) { return cmd_subnet_join(c.name, c.code, c.verbose); }

}  // namespace qel::cli
