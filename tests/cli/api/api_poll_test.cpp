/*
 * Drives hook polling through a temporary home: messages go into an endpoint's spool, `poll`
 * writes the due ones to standard output, and the spool and I/O log are then read back to see what
 * stayed and what was recorded. The notify filter, payload cutting and last-message excerpts are
 * also called directly with small inputs. The dispatcher test replaces the daemon starter, so a
 * failed start is seen as a warning ahead of each verb's own result. Perches, marker files and
 * database rows have to be in place before the call under test, since the code reads its state
 * from disk.
 */
#include "cli/api/api_poll.hpp"
#include "platform/result.hpp"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>

#include <gtest/gtest.h>

#include "cli/api/api_dispatch.hpp"
#include "cli/api/api_io.hpp"
#include "cli/api/api_relay.hpp"
#include "cli/home.hpp"
#include "live/deliver.hpp"
#include "cli/core/seams.hpp"
#include "proto/event.hpp"
#include "store/iolog/iolog.hpp"
#include "store/db/notif_store.hpp"
#include "store/perch/perch.hpp"
#include "store/db/spool.hpp"

using namespace qel::cli;
using namespace qel::cli::api;
using qel::cli::testing::TempHome;
namespace perch = qel::store::perch;
namespace spool = qel::store::spool;
namespace mf = qel::runtime::manifest;

namespace {

// ASSERT_TRUE returns from this helper alone. After a failed enqueue the calling test is marked
// failed but runs on, so later count mismatches may just follow from it.
void enqueue(const std::string& id, const std::string& from, const std::string& body, std::string_view window) {
  ASSERT_TRUE(spool::enqueue_with(perch::endpoint_dir(id), from, body, window, spool::kChannelAny, false));
}

// Splits on newlines without an empty last entry for a closing one: "a\nb\n" gives {"a", "b"} and
// "" gives no lines. Empty lines in the middle are kept, so size checks also catch stray blank
// output.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// The first list applies while the endpoint is busy, the second while it is idle. Swapping the
// arguments still compiles, as both have the same type.
mf::Manifest with_inject(std::vector<mf::InjectMethod> activity, std::vector<mf::InjectMethod> idle) {
  mf::Manifest m;
  m.inject = mf::Inject{std::move(activity), std::move(idle)};
  return m;
}

// `expires` is a time in milliseconds, and nullopt stores a row without one. The filter test
// relies on `id` being the same string as the notif_id in the spooled event.
void put_notif(qel::store::notif_store::NotifStore& db, const std::string& id, bool dismissed,
               std::optional<std::int64_t> expires) {
  qel::store::NotifRow row;
  row.notif_id = id;
  row.subnet = "s";
  row.kind = "k";
  row.from_id = "system";
  row.body = "b";
  row.dismissed = dismissed;
  row.expires_ms = expires;
  ASSERT_TRUE(qel::store::notif_store::insert_row(db, row));
}

}  // namespace

TEST(HookPoll, InjectMethodsOfTheCurrentActivityStateDecide) {
  TempHome home;
  home.perch("a");
  using IM = mf::InjectMethod;
  auto pty_busy_hook_idle = with_inject({IM::Pty}, {IM::Hook});
  auto empty_idle = with_inject({IM::Pty}, {});
  mf::Manifest no_table;

  EXPECT_TRUE(hook_applies("a", nullptr));
  EXPECT_TRUE(hook_applies("a", &no_table));
  // There is no .idle file yet, so the endpoint counts as busy and the activity list {Pty} is
  // consulted. It lacks Hook, so polling does not apply, whatever the idle list holds.
  EXPECT_FALSE(hook_applies("a", &pty_busy_hook_idle));
  EXPECT_FALSE(hook_applies("a", &empty_idle));
  home.write("vunery/a/.idle", "");
  EXPECT_TRUE(endpoint_is_idle("a"));
  EXPECT_TRUE(hook_applies("a", &pty_busy_hook_idle));
  // An empty list does not mean "no methods": once idle, `empty_idle` lets the hook through just
  // as a list naming Hook does.
  EXPECT_TRUE(hook_applies("a", &empty_idle));

  // Busy under a pty-only list: nothing written, nothing taken.
  std::filesystem::remove(perch::endpoint_dir("a") / ".idle");
  enqueue("a", "s", "hello", "default");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(poll("a", false, &pty_busy_hook_idle), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The row is still pending, so the refusal came before the drain. Output alone could not tell a
  // skipped poll from one that took the message and lost it.
  EXPECT_EQ(*spool::pending_count(perch::endpoint_dir("a")), 1u);
}

TEST(HookPoll, DrainsInOrderRecordingEveryMessageFirst) {
  TempHome home;
  home.perch("a");
  // This body is already an event and carries its own msg-id, unlike "plain one". The two together
  // show that the log takes the id from the body when there is one and leaves it unset otherwise.
  std::string tagged = qel::proto::event::msg_event_with_attrs("peer", {{"msg-id", "abc"}}, "hi there");
  enqueue("a", "s1", "plain one", "default");
  enqueue("a", "s2", tagged, "default");
  // With deferred messages left out, neither this row nor the idle-only one below may be printed,
  // so four enqueued rows give two lines.
  enqueue("a", "s3", "later", "active_only");
  enqueue("a", "s4", "when idle", "idle_only");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(poll("a", false, nullptr), 0);
  auto out = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], qel::live::msg_event_for("a", "s1", "plain one").text);
  EXPECT_EQ(out[1], qel::live::msg_event_for("a", "s2", tagged).text);

  auto page = qel::store::iolog::read_rows(perch::endpoint_dir("a"), 0);
  // Two rows for four enqueued messages: a message is logged when it is drained, not when it is
  // spooled.
  ASSERT_EQ(page.rows.size(), 2u);
  EXPECT_EQ(page.rows[0].first.kind, "MSG_IN");
  EXPECT_EQ(page.rows[0].first.peer, "s1");
  EXPECT_EQ(page.rows[0].first.msg_id, std::nullopt);
  EXPECT_EQ(page.rows[1].first.msg_id, "abc");
  // The log keeps the body exactly as it was enqueued, tags included, rather than the text that
  // was printed.
  EXPECT_EQ(page.rows[1].first.payload, tagged);

  // The deferred row waits for --include-deferred; idle-only never comes through poll.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(poll("a", true, nullptr), 0);
  out = lines_of(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0].find("later"), std::string::npos);
  // Four were enqueued, two drained by the first poll and one by the second. The one left is "when
  // idle".
  EXPECT_EQ(*spool::pending_count(perch::endpoint_dir("a")), 1u);
}

TEST(HookPoll, RestingEndpointKeepsDeferredMessages) {
  TempHome home;
  for (const char* rest : {"dormant", "suspended"}) {
    std::string id = std::string("r-") + rest;
    // The extra JSON is spliced in after the perch's own fields, hence the leading comma.
    home.perch(id, std::string(",\"rest_state\":\"") + rest + "\"");
    enqueue(id, "s", "later", "active_only");
    ::testing::internal::CaptureStdout();
    // Deferred messages are asked for here, and the same active_only row was printed for "a" in
    // the test above. What holds it back is the rest state.
    EXPECT_EQ(poll(id, true, nullptr), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << rest;
  }
}

TEST(HookPoll, ShellLinkFormRefusesTokensOfNoOrAnotherInstance) {
  TempHome home;
  home.perch("a");
  struct Case {
    std::string id, token, line;
  };
  const Case cases[] = {
      {"sh1", "nope", "AUTH_REFUSED:sh1: no instance holds this link token\n"},
      {"sh1", "", "AUTH_REFUSED:sh1: no instance holds this link token\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(poll_shell_link(c.id, c.token), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(NotifyFilter, DuplicatesAndStaleRowsAreDropped) {
  auto notify = [](const std::string& id) {
    return qel::proto::event::write_event("notify", {{"notif_id", id}}, "n " + id);
  };
  // Traced in order: b is kept, c repeats its id, d, e and f are stale, g repeats f, and a and h
  // pass because they carry no notif id. That gives the stderr order dup, stale, stale, stale, dup
  // checked below.
  std::vector<Message> rows = {
      {"a", "plain"},
      {"b", notify("live")},
      {"c", notify("live")},
      {"d", notify("dismissed")},
      {"e", notify("expired")},
      {"f", notify("missing")},
      {"g", notify("missing")},  // a second copy of a stale one is a duplicate
      {"h", qel::proto::event::write_event("notify", {}, "no id")},
  };
  TempHome home;
  {
    auto db = qel::store::notif_store::open_db();
    ASSERT_TRUE(db);
    put_notif(*db, "live", false, std::nullopt);
    put_notif(*db, "dismissed", true, std::nullopt);
    // An expiry of 1 is one millisecond after the epoch, so the row is long past on a real clock
    // and the test need not wait.
    put_notif(*db, "expired", false, 1);
  }
  ::testing::internal::CaptureStderr();
  auto kept = filter_notify_rows(rows);
  auto err = lines_of(::testing::internal::GetCapturedStderr());

  std::vector<std::string> from;
  for (auto& m : kept) from.push_back(m.from_id);
  EXPECT_EQ(from, (std::vector<std::string>{"a", "b", "h"}));
  const std::string dup = "NOTIF_DRAIN_DEDUPED: a second copy of one notif in this drain";
  const std::string stale = "NOTIF_DRAIN_DROPPED_STALE: a spooled notify outlived its row";
  EXPECT_EQ(err, (std::vector<std::string>{dup, stale, stale, stale, dup}));

  // Without a store every notify with an id is stale; a batch without notifies passes.
  std::filesystem::remove(perch::notifs_db_path());
  std::filesystem::create_directories(perch::notifs_db_path());  // a directory cannot be opened as a database
  ::testing::internal::CaptureStderr();
  // The row "live" would have passed before. With the database path unusable it is dropped as
  // stale instead of being shown unchecked.
  EXPECT_EQ(filter_notify_rows({{"b", notify("live")}}).size(), 0u);
  EXPECT_EQ(lines_of(::testing::internal::GetCapturedStderr()), std::vector<std::string>{stale});
  EXPECT_EQ(filter_notify_rows({{"a", "x"}, {"b", "y"}}).size(), 2u);
}

TEST(IoEvents, LogPayloadIsCutOnACharacterBoundary) {
  // The limit is 16384 bytes. A payload of exactly that size is whole, and one byte more sets the
  // truncated flag.
  std::string exact(16384, 'x');
  EXPECT_EQ(truncate_payload(exact), std::make_pair(exact, false));
  EXPECT_EQ(truncate_payload(exact + "y"), std::make_pair(exact, true));
  // A three-byte character straddling the limit is left out whole.
  std::string straddle = std::string(16383, 'x') + "\u20ac";
  // The euro sign takes three bytes, so the text is 16383 + 3 = 16386 bytes. A plain cut at 16384
  // would keep one byte of the character, so the cut moves back to 16383.
  EXPECT_EQ(truncate_payload(straddle), std::make_pair(std::string(16383, 'x'), true));

  TempHome home;
  home.perch("a");
  record_io_event("a", "USER_INPUT", exact + "yz", false);
  auto page = qel::store::iolog::read_rows(perch::endpoint_dir("a"), 0);
  ASSERT_EQ(page.rows.size(), 1u);
  // 16386 bytes went in and 16384 were stored, so recording applies the same cut as
  // `truncate_payload` and keeps its flag with the row.
  EXPECT_EQ(page.rows[0].first.payload.size(), 16384u);
  EXPECT_TRUE(page.rows[0].first.truncated);
  EXPECT_EQ(page.rows[0].first.peer, std::nullopt);
}

TEST(ApiDispatcher, ContextRefusalsAndTheDaemonWarning) {
  TempHome home;
  // Held in an optional so that the replacement starter can be ended with reset() while the
  // temporary home still exists.
  std::optional<qel::cli::SeamsScope> ensurer(
      std::in_place, qel::cli::Seams{.daemon_ensurer = [] {
        return qel::Result<void, std::string>(std::unexpected("no daemon here"));
      }});
  home.write("m/manifest.toml", "[adapter]\nname = \"foo\"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n");
  home.write("bad/manifest.toml", "[adapter\n");
  auto poll_args = [&](std::optional<std::string> adapter, std::optional<std::filesystem::path> manifest) {
    return ApiArgs{std::move(adapter), std::move(manifest), ApiPoll{"a", false, std::nullopt, {}}};
  };
  struct Case {
    std::optional<std::string> adapter;
    std::optional<std::filesystem::path> manifest;
    std::string line;
  };
  auto missing = home.path() / "missing.toml";
  // The first two cases fail on the file itself and the last two on the adapter name. "Foo"
  // against "foo" shows that case matters, while "foo:bar" gets past the name check and fails on
  // its profile part.
  const Case cases[] = {
      {std::nullopt, missing, "MANIFEST_READ:" + missing.string() + ": "},
      {std::nullopt, home.path() / "bad/manifest.toml", "MANIFEST_INVALID:manifest parse error"},
      {"Foo", home.path() / "m/manifest.toml", "ADAPTER_MISMATCH: --adapter Foo but manifest declares foo"},
      {"foo:bar", home.path() / "m/manifest.toml", "PROFILE_UNRESOLVED: --adapter foo:bar: "},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(api_dispatch(poll_args(c.adapter, c.manifest), false), 1);
    auto err = lines_of(::testing::internal::GetCapturedStderr());
    // Exactly two lines: the failed daemon start is reported and does not stop the call, then the
    // context refusal ends it with code 1.
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[0], "DAEMON_START_WARN: no daemon here");
    // `rfind(x, 0) == 0` tests for a prefix. The rest of the line is parser or system text, which
    // may vary.
    EXPECT_EQ(err[1].rfind(c.line, 0), 0u) << err[1];
  }

  // A manifest that loads: the context carries it and its directory.
  auto ctx = resolve_context(poll_args("foo", home.path() / "m/manifest.toml"), true);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->manifest->adapter.name, "foo");
  EXPECT_EQ(ctx->adapter_dir, home.path() / "m");
  // An adapter that is not registered leaves the verb without a manifest, silently.
  ::testing::internal::CaptureStderr();
  ctx = resolve_context(poll_args("nobody", std::nullopt), false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(ctx);
  EXPECT_FALSE(ctx->manifest);

  // The verb still runs after the warning and its authentication refuses.
  home.perch("a", ",\"session_id\":\"S\",\"pid\":" + std::to_string(::getpid()));
  ::testing::internal::CaptureStderr();
  auto args = poll_args(std::nullopt, std::nullopt);
  // The perch holds session "S" and this process's live pid. "T" does not match and no token is
  // given, so authentication has nothing to accept.
  std::get<ApiPoll>(args.verb).auth.session_id = "T";
  EXPECT_EQ(api_dispatch(args, false), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "DAEMON_START_WARN: no daemon here\nAUTH_REFUSED:a (need --token or matching --session-id)\n");
  ensurer.reset();
}

TEST(IoEvents, LastMessageRecordsOnlyForMessages) {
  struct Case {
    std::string text;
    std::string excerpt;
    bool truncated;
  };
  // An excerpt holds at most ten words: ten come back whole and unflagged, the eleventh is cut and
  // flagged. The ideographic space U+3000 separates words too, and an event is reduced to its
  // inner body first.
  const Case cases[] = {
      {"  one\u3000two\n three ", "one two three", false},
      {"1 2 3 4 5 6 7 8 9 10", "1 2 3 4 5 6 7 8 9 10", false},
      {"1 2 3 4 5 6 7 8 9 10 11", "1 2 3 4 5 6 7 8 9 10", true},
      {qel::proto::event::msg_event("p", "inner body"), "inner body", false},
  };
  for (const auto& c : cases) EXPECT_EQ(last_msg_excerpt(c.text), std::make_pair(c.excerpt, c.truncated)) << c.text;

  TempHome home;
  home.perch("a");
  auto dir = perch::endpoint_dir("a");
  record_io_event("a", "USER_INPUT", "typed", false);
  EXPECT_FALSE(std::filesystem::exists(dir / "last-msg-in.json"));
  IoEvent e = new_row("a", "MSG_IN", "hello there");
  e.peer = "bob";
  record_event(e);
  std::ifstream in(dir / "last-msg-in.json");
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The closing brace in the searched text pins these as the last fields. The time before them
  // changes from run to run, so the file is checked by this part and its prefix.
  EXPECT_NE(json.find("\"peer\":\"bob\",\"excerpt\":\"hello there\",\"truncated\":false}"), std::string::npos) << json;
  EXPECT_EQ(json.rfind("{\"at_ms\":", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "last-msg-out.json"));
}
