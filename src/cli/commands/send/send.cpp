// `qel send <target>`: a message whose body is read from standard input.
#include "cli/commands/send/cmd_send.hpp"
#include "cli/core/commands.hpp"

namespace qel::cli {

using argparse::Arg;

// Ties each argument to the field of Send it fills and states which may appear together. idle_only
// excludes active_only, and prefer_native excludes force_native; both sides of a pair name the
// other, so a change to one needs the same change to its partner. subnet needs seal and ttl needs
// attachment, so a lifetime given with no file breaks the form's rules. attachment may be
// repeated, each path being added to the same field.
const argparse::Form<Send>& verb_form(std::type_identity<Send>) {
  // A function-local static is built on the first call, and C++ runs that initialisation once even
  // when threads race to it. Later calls hand out the same form. It lives until the program ends,
  // so a caller may keep the reference; without static the returned reference would dangle.
  static const auto f = argparse::form<Send>(
      argparse::cmd("send").about("Send a message (body read from stdin); fire-and-forget"),
      {
          Arg::pos("target", 1, &Send::target).required().help("Target perch id"),
          Arg::opt("from", &Send::from)
              .help("Sender id carried structurally as the message `from` (auto-detected from session if omitted)"),
          Arg::flag("idle_only", &Send::idle_only)
              .conflicts({"active_only"})
              .help("Deliver only when the target is idle (the idle/wake window); hold until then and never "
                    "surface to the target's active poll"),
          Arg::flag("active_only", &Send::active_only)
              .conflicts({"idle_only"})
              .hidden_alias("deferred")
              .help("Deliver only through the target's own poll (the no-interrupt hook channel); never wakes "
                    "an idle target. Replaces the old --deferred"),
          Arg::flag("ephemeral", &Send::ephemeral)
              .help("Drop the message if it cannot be delivered in its window, instead of spooling until delivered"),
          Arg::flag("prefer_native", &Send::prefer_native)
              .conflicts({"force_native"})
              .help("Deliver through the target's translation binary when one is running, else fall back to "
                    "the normal channel. Delivers regardless of idle/active"),
          Arg::flag("force_native", &Send::force_native)
              .conflicts({"prefer_native"})
              .help("Deliver ONLY through the target's translation binary — no fallback and no spooling. If no "
                    "binary is running the send is reported undelivered"),
          Arg::opt("json_payload", &Send::json_payload)
              .value_name("JSON")
              .help("Attach an opaque JSON metadata blob alongside the message body, carried verbatim for the "
                    "receiving adapter to parse. Does not replace the body"),
          Arg::flag("seal", &Send::seal)
              .help("Seal this message: the TOTP mint ceremony runs over the exact bytes to be delivered, and "
                    "the message carries the seal token as an envelope attribute. Nothing is sent unless the "
                    "ceremony admits"),
          Arg::opt("subnet", &Send::subnet)
              .needs({"seal"})
              .help("Binding subnet for --seal (defaults to the sender's anchor subnet, or the first subnet "
                    "shared with the destination)"),
          Arg::flag("user_msg", &Send::user_msg)
              .help("Request the `user-msg` type (the user's authority). Honored only from a user-backed "
                    "origin (a Gateway endpoint, or the local user's own CLI); an agent-family sender is "
                    "re-stamped to plain `msg`"),
          Arg::opt("attachment", &Send::attachment)
              .value_name("PATH")
              .multi()
              .parser(argparse::path_parser)
              .help("Attach a file: its bytes are SNAPSHOT at send time and served, and the message carries "
                    "the link. Nothing is pushed to the receiver. Repeatable"),
          Arg::opt("ttl", &Send::ttl)
              .value_name("DUR")
              .needs({"attachment"})
              .help("Lifetime for this send's attachments (default 30d). A unit is required: s, m, h or d"),
          Arg::opt("reply_to", &Send::reply_to)
              .value_name("ID")
              .help("Short-ID of the message this replies to; carried in the envelope so an adapter may render a "
                    "thread. An unknown parent is carried, not refused"),
      });
  return f;
}

// The shell sees two outcomes: 0 for Done and 1 for any other class that cmd_send returns. A new
// SendClass value therefore counts as a failure until this test is widened. The Invocation is not
// used, so its json setting does not reach cmd_send from here.
int verb_run(const Send& s, const Invocation&) { return cmd_send(s) == SendClass::Done ? 0 : 1; }

}  // namespace qel::cli
