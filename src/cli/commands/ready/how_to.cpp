// `qel how-to [topic]`: the binary's own usage guidance for agents.
#include "cli/core/commands.hpp"
#include "cli/args/helpfmt.hpp"
#include "cli/core/output.hpp"
#include "proto/json_build.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace qel::cli {

using argparse::Arg;

const argparse::Form<HowTo>& verb_form(std::type_identity<HowTo>) {
  static const auto f = argparse::form<HowTo>(
      argparse::cmd("how-to")
          .about("Task-oriented instructions for agents: `how-to <topic>`")
          .more("The binary's own usage guidance, written for an agent to read and follow. Bare `how-to` lists "
                "the topics."),
      {
          Arg::pos("topic", 1, &HowTo::topic).help("The topic to print (omit to list available topics)"),
      });
  return f;
}

namespace {

struct HowToTopic {
  std::string_view name;
  std::string_view summary;
  std::string_view body;
};

constexpr std::string_view kHowToReady = R"(# how-to: ready — receive messages

Pick a short lower-case perch id for yourself (letters, digits, `-`). Check who you already are with `qel whoami`; reuse that id when it names you.

Preferred: run the listener as a long-running background task and leave it running:

    qel ready <id>

You are online once standard error shows `READY:<id>`. Anything spooled for you while you were away (the backlog) is delivered first, then new messages as they arrive.

Each message arrives on standard output as one line:

    <EVENT type="msg" from="ops:alice@n1">first line<br>second line</EVENT>

In the body a newline is written as `<br>`; in attribute values as `&#10;`. Decode the numeric newline entity first and `&amp;` last. A delivery too long for one line comes as `<EVENT-PART seq="1/3" id="...">` lines: join the pieces in `seq` order (only part 1 carries the attributes), then decode.

Fallback when you cannot keep a task running: take one message at a time and re-run after every exit:

    qel ready <id> --once

Reply with `qel send` to the envelope's `from` (see `qel how-to send`).

Go offline with `qel endpoint stop <id>`. Messages sent to you meanwhile stay in your spool and arrive when you are next ready.
)";

constexpr std::string_view kHowToSend = R"(# how-to: send — deliver messages

Send a message: the target is an endpoint id (`id@node` for another machine), the body is read from standard input:

    echo "build finished" | qel send <target>

The verdict is one line on standard error:
- `SENT:` the target was live and took the message now;
- `QUEUED:` the target is offline; the message waits in its spool and is delivered when it is next ready. QUEUED is success: do NOT send it again.

To reply to a message you received, send to its `from` attribute exactly as given.

To ask and wait for the answer, ring instead:

    echo "are you there?" | qel ring <target> --timeout 30

A bare number is minutes; add `s` or `m` to set the unit (`--timeout 45s`). When no reply comes in time it prints TIMEOUT and still exits 0, so check the output, not the exit code.

Your sender id is detected from the session you run in; `--from <id>` overrides it.
)";

constexpr std::string_view kHowToSubnet = R"(# how-to: subnet — pair machines

You need a subnet only to reach an agent on another machine; endpoints on one machine talk without one.

On one machine, create it (needs an elevated shell):

    qel subnet create <name>

It prints the 6-digit code, an otpauth URI and a QR code for an authenticator app. Show the code again later with `qel subnet show-code`.

The code rotates on a clock: read a fresh one right before you join.

On each machine that joins (also elevated):

    qel subnet join <name> --code <6-digit code>

Verify membership with `qel subnet status`.

Address a remote agent by its id, an at sign and its node:

    echo "hello" | qel send <id>@<node>

Leave with `qel subnet leave <name>`.
)";

constexpr std::string_view kHowToLive = R"(# how-to: live — run as a live agent

A live agent is a Self (you, in your harness session) plus a Psyche companion that the daemon drives between your turns.

Bring-up is the persistent relay, not the one-shot listener. Fire it through a long-running listener task:

    qel api listen <id> --manifest <path to manifest.toml>

Standard error shows `BOUND:<id> ...` and then `READY:<id>`; from then on deliveries arrive as EVENT lines. `--adapter <name>` can stand in for `--manifest` when the adapter is registered on this node.

Never use `qel ready <id> --once` for a live agent: it takes one message and exits, and nothing keeps you live.

The manifest's `psyche_init` entry in its `[session]` table is the go-live gate: until it succeeds you are not live. Liveness means the daemon-driven `psyche_resume` turns keep succeeding.

After a session reset (a cleared or compacted context), fire `qel api listen` again.

End gracefully with:

    qel endpoint shutdown <id>
)";

constexpr std::array<HowToTopic, 4> kHowToTopics{{
    {"ready", "receive messages: listener guidance + the --once fallback loop", kHowToReady},
    {"send", "deliver messages: send vs ring, replies, SENT vs QUEUED", kHowToSend},
    {"subnet", "pair machines: create vs join, the 6-digit code, reaching remote agents", kHowToSubnet},
    {"live", "run as a live agent: the persistent listen relay, --once is NOT it, the Psyche seam", kHowToLive},
}};

std::string how_to_topic_lines() {
  std::size_t width = 0;
  for (const auto& t : kHowToTopics) width = std::max(width, t.name.size());
  std::string out;
  for (const auto& t : kHowToTopics) {
    std::string name(t.name);
    name.resize(width, ' ');
    out += "  " + name + "  " + std::string(t.summary) + "\n";
  }
  return out;
}

int print_how_to_json(const std::optional<std::string>& topic, bool list, std::string_view body) {
  namespace json = proto::json;
  auto doc = json::make_object();
  json::set(doc, "topic", json::string_or_null(topic));
  auto names = json::make_array();
  if (list)
    for (const auto& t : kHowToTopics) json::push(names, json::make_string(std::string(t.name)));
  json::set(doc, "topics", std::move(names));
  json::set(doc, "body", json::make_string(std::string(body)));
  print_stdout(json_text(doc) + "\n");
  return 0;
}

}  // namespace

int cmd_how_to(const std::optional<std::string>& topic, bool as_json) {
  if (!topic) {
    const std::string list = "Topics (`qel how-to <topic>`):\n" + how_to_topic_lines();
    if (as_json) return print_how_to_json(std::nullopt, true, list);
    print_stdout(helpfmt::render_inline_markup(list, stdout_color_enabled()));
    std::fflush(stdout);
    return 0;
  }
  for (const auto& t : kHowToTopics) {
    if (t.name != *topic) continue;
    if (as_json) return print_how_to_json(topic, false, t.body);
    print_stdout(helpfmt::render_inline_markup(t.body, stdout_color_enabled()));
    std::fflush(stdout);
    return 0;
  }
  emit_rendered_lines("NO_SUCH_TOPIC:" + proto::oneline::visible(*topic) + " — topics:\n" + how_to_topic_lines());
  return 2;
}

int verb_run(const HowTo& c, const Invocation& inv) { return cmd_how_to(c.topic, inv.json); }

}  // namespace qel::cli
