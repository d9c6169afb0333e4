// `qel endpoint digest`: show a session's live activity buffer (session digest).
#include "cli/commands/endpoint/defs_endpoint.hpp"
#include "cli/commands/endpoint/cmd_endpoint_digest.hpp"

namespace qel::cli {

using argparse::Arg;

// The id is required here, so unlike `description show` there is no fallback to the session's own
// endpoint. Both numeric options go through u64_parser to match their optional 64-bit fields, and
// stay empty when not given.
const argparse::Form<EndpointDigest>& verb_form(std::type_identity<EndpointDigest>) {
  // A function-local static: the form is built on the first call, and later calls return the same
  // object.
  static const auto f = argparse::form<EndpointDigest>(
      argparse::cmd("digest")
          .about("Show a session's live activity buffer (session digest)")
          .more("The at-a-glance \"what is this agent doing now\" view — a projection of the endpoint's normalized "
                "session logs. Pulls a snapshot, or `--follow`s the delta-stream. The snapshot reads an endpoint "
                "on another machine too; only `--follow` is limited to this one."),
      {
          Arg::pos("id", 1, &EndpointDigest::id)
              .required()
              .help("The endpoint id to read. Accepts a qualified `[subnet:]id@node` address to read an endpoint on "
                    "another machine — that node projects and answers, so you see exactly what someone standing on it "
                    "would. Works with `--last` and `--after`; an address that resolves to this machine is answered "
                    "locally"),
          Arg::flag("follow", &EndpointDigest::follow)
              .help("Stream live changes instead of a one-shot snapshot (Ctrl-C to stop)")
              .long_help("Stream live changes instead of a one-shot snapshot (Ctrl-C to stop).\n\n"
                         "THIS MACHINE ONLY — there is no live stream across machines. To track an endpoint on another "
                         "node, poll the snapshot with `--after <seq>`.\n\n"
                         "The stream is the digest's own window (the last 3 turns, or as many as the adapter's "
                         "manifest sets), the same for every follower: it takes neither `--last` nor `--after`, and "
                         "is refused beside them."),
          Arg::opt("last", &EndpointDigest::last)
              .parser(argparse::u64_parser)
              .help("Show the last N turns instead of the default window (`--last 1` is the latest turn — the turn-end "
                    "output). Not with `--follow`"),
          Arg::opt("after", &EndpointDigest::after)
              .parser(argparse::u64_parser)
              .help("Cursor: show only entries newer than this seq (the authoritative dedup key from a prior pull). If "
                    "the seq predates the window, the full window is returned with a predates signal. Not with "
                    "`--follow`"),
      });
  return f;
}

// Only unpacks the record; the work is done in cmd_endpoint_digest. Nothing here tests `--follow`
// beside `--last` or `--after`: the values go on as parsed. Order matters, because follow and json
// are both bools and last and after share one type, so a swap within either pair would still
// compile. For `digest a --last 2` the call gets "a", false, the JSON switch, 2 and none.
int verb_run(const EndpointDigest& c, const Invocation& inv) { return cmd_endpoint_digest(c.id, c.follow, inv.json, c.last, c.after); }

}  // namespace qel::cli
