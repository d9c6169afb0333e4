// `qel msg show <id>`: one message read back by its short id.
#include "cli/commands/send/msg_show.hpp"

#include <algorithm>
#include <filesystem>

#include "cli/commands/send/defs_msg.hpp"
#include "cli/core/output.hpp"
#include "cli/core/text_pieces.hpp"
#include "client/web/message_body.hpp"
#include "proto/diag.hpp"
#include "proto/event.hpp"
#include "proto/json_build.hpp"
#include "proto/oneline.hpp"
#include "store/db/spool.hpp"
#include "store/iolog/iolog.hpp"
#include "store/perch/perch.hpp"

namespace qel::cli {

using argparse::Arg;
namespace msgid = store::msgid;
namespace json = proto::json;

const argparse::Form<MsgShow>& verb_form(std::type_identity<MsgShow>) {
  static const auto f = argparse::form<MsgShow>(
      argparse::cmd("show").about("Render one message by its short-ID, with its attachment links"),
      {Arg::pos("id", 1, &MsgShow::id).required().help("The 8-character (or longer, if it lengthened) short-ID")});
  return f;
}

std::string_view stored_message_body(std::string_view stored) {
  auto ev = proto::event::parse_event(stored);
  // An empty body has to be caught here: searching for an empty string succeeds at position 0, and
  // the result would be an empty view instead of the whole text.
  if (!ev || ev->body.empty()) return stored;
  // An escaped body does not stand in the text as itself; the whole text is shown then.
  auto at = stored.find(ev->body);
  if (at == std::string_view::npos) return stored;
  // Cut out of `stored` rather than taken from `ev`, which is local and ends with this call.
  return stored.substr(at, ev->body.size());
}

std::string message_text(const msgid::ResolvedMessage& m) {
  // A negative time is printed raw, since the cast to unsigned would wrap it: -5 gives "-5ms", not
  // a date built from 18446744073709551611.
  const std::string at = m.created_at < 0 ? std::to_string(m.created_at) + "ms"
                                           : time_text(static_cast<std::uint64_t>(m.created_at));
  std::string out = m.short_id + " from " + m.from_id + " to " + m.owner + " at " + at + " [" + m.source + "]\n";
  if (m.reply_to) out += "in reply to: " + *m.reply_to + "\n";
  for (const auto& a : m.attachments)
    out += "attachment: " + a.name + " " + a.url + " (" + std::to_string(a.bytes) + " bytes)\n";
  // The same shown_body call feeds message_json, so both forms show the same text. The note on a
  // cut goes above the "---" line, which keeps it apart from what the sender wrote.
  const auto body = client::webserve::shown_body(m);
  if (body.cut) out += client::webserve::cut_note(body) + "\n";
  out += "---\n";
  out += body.text;
  out += "\n";
  // The sender wrote the body and its attributes: shown, its line breaks kept.
  return proto::oneline::visible_lines(out);
}

json::JsonValue message_json(const msgid::ResolvedMessage& m) {
  auto obj = json::make_object();
  json::set(obj, "short_id", json::make_string(m.short_id));
  json::set(obj, "owner", json::make_string(m.owner));
  json::set(obj, "from", json::make_string(m.from_id));
  json::set(obj, "created_at_ms", json::make_int(m.created_at));
  if (m.reply_to) json::set(obj, "reply_to", json::make_string(*m.reply_to));
  json::set(obj, "source", json::make_string(m.source));
  const auto body = client::webserve::shown_body(m);
  json::set(obj, "body", json::make_string(body.text));
  auto list = json::make_array();
  for (const auto& a : m.attachments) {
    auto item = json::make_object();
    json::set(item, "name", json::make_string(a.name));
    json::set(item, "url", json::make_string(a.url));
    json::set(item, "bytes", json::make_number(a.bytes));
    json::push(list, std::move(item));
  }
  // Set even when the list is empty, so readers find an array here, unlike `reply_to`, which may
  // be absent.
  json::set(obj, "attachments", std::move(list));
  client::webserve::set_cut_members(obj, body);
  return obj;
}

namespace {

using Path = std::filesystem::path;

// The perches of a state home, top-level and nested, in name order.
std::vector<std::pair<std::string, Path>> perches_of(const Path& vunery) {
  // A directory that is missing or can't be opened sets `ec` and yields no names, so a perch
  // without "nested" needs no check of its own. symlink_status does not follow links, so a link to
  // a directory is left out.
  auto dirs = [](const Path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (it->symlink_status(tec).type() == std::filesystem::file_type::directory)
        names.push_back(it->path().filename().string());
    }
    // Directory iteration has no specified order; sorting makes the search below meet the copies
    // in the same order on every run.
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::pair<std::string, Path>> out;
  for (const auto& name : dirs(vunery)) {
    out.emplace_back(name, vunery / name);
    // Nested perches come right after their parent, one level deep, and carry their bare name: a,
    // then a/nested/x as "x", then b.
    for (const auto& n : dirs(vunery / name / "nested")) out.emplace_back(n, vunery / name / "nested" / n);
  }
  return out;
}

// A copy of the message that the index does not lead to: one that reached an endpoint
// here from another node (the sender's node indexed it, this one never did), or this
// node's sent copy of one whose endpoint is on another node, kept by the endpoint that
// sent it or by the command line. Spool before io-log, perch by perch, then the command
// line's log; the index row, when there is one, names owner, sender and time.
std::optional<msgid::ResolvedMessage> unindexed_copy(const Path& home, std::string_view id,
                                                     const std::optional<msgid::MessageIdRow>& row) {
  auto perches = perches_of(home / "vunery");
  // The empty name marks the command line's log. It turns off the spool lookup and lets the sender
  // be read from the event below. Being last, it is used only when no perch has a copy.
  perches.emplace_back("", msgid::command_line_sent_dir(home));
  for (const auto& [name, perch] : perches) {
    std::optional<msgid::ResolvedMessage> m;
    // The command line's log has no spool beside it.
    std::optional<store::spool::FoundMessage> spooled;
    // A failed lookup counts like an absent message: the search goes on to this perch's io-log.
    if (!name.empty())
      if (auto f = store::spool::find_by_short_id(perch, id); f && *f) spooled = std::move(**f);
    if (spooled) {
      auto& f = *spooled;
      // The spool's time is multiplied by 1000 to get the milliseconds that created_at holds, so
      // 1700000000 becomes 1700000000000. The io-log's at_ms below is taken unscaled.
      m = msgid::ResolvedMessage{std::string(id), name, f.from_id, f.created_at * 1000, f.reply_to,
                                 std::move(f.body), {}, "spool", false, std::nullopt};
    } else {
      for (auto& [r, seq] : store::iolog::read_rows(perch, 0).rows) {
        (void)seq;
        if (!r.msg_id || *r.msg_id != id) continue;
        // The direction decides who is who. In perch "a" with peer "b", a MSG_OUT row gives owner
        // b and sender a; any other kind gives owner a and sender b.
        const bool sent = r.kind == "MSG_OUT";
        std::optional<std::string> reply_to;
        std::string sender = name;
        // Attributes are copied into strings here, before the payload is moved into the message
        // below. The event's "from" is used only where the perch has no name, as in the command
        // line's log.
        if (auto e = msgid::parse_event_or_head(r.payload)) {
          if (auto a = proto::event::attr(*e, "reply-to")) reply_to = std::string(*a);
          if (auto f = proto::event::attr(*e, "from"); f && sender.empty()) sender = std::string(*f);
        }
        m = msgid::ResolvedMessage{std::string(id), sent ? r.peer.value_or("") : name,
                                   sent ? sender : r.peer.value_or(""), static_cast<std::int64_t>(r.at_ms),
                                   std::move(reply_to), std::move(r.payload), {}, "io-log", r.truncated,
                                   r.body_bytes};
        break;
      }
    }
    if (!m) continue;
    // The index row wins over what the copy says, including a missing `reply_to`, which clears the
    // copy's. Body, source and truncation still come from the copy.
    if (row) {
      m->owner = row->owner;
      m->from_id = row->from_id;
      m->created_at = row->created_at;
      m->reply_to = row->reply_to;
    }
    // Both branches leave the attachments empty; they are worked out once here, from the body
    // finally chosen.
    m->attachments = msgid::attachments_of(m->body);
    return m;
  }
  return std::nullopt;
}

}  // namespace

// Checks the id, asks the index through resolve, and on a miss searches the perches with
// unindexed_copy. A copy found there takes the place of the miss, so both routes share the
// printing at the end.
int cmd_msg_show(std::string_view id, bool json) {
  const std::string sid(id);
  // Checked before the store is touched, so a mistyped id is reported as invalid rather than as
  // not found.
  if (!msgid::is_valid_short_id(id)) {
    proto::oneline::emit("MSG_ID_INVALID: " + sid + " is not a short-ID (base32, no 0/1/8)");
    return 1;
  }
  auto res = msgid::resolve(store::perch::home_dir(), id);
  if (!res) {
    proto::oneline::emit("MSG_READ_ERROR: " + sid + ": " + res.error().text);
    return 1;
  }
  if (const auto* miss = std::get_if<msgid::MissReport>(&*res)) {
    const auto home = store::perch::home_dir();
    std::optional<msgid::MessageIdRow> row;
    // The row is looked up only when the miss names an owner. A failed lookup leaves `row` empty
    // and the search goes on without it.
    if (miss->owner)
      if (auto r = msgid::lookup(home, id); r) row = std::move(*r);
    // Assigning the copy to `*res` destroys the MissReport that `miss` points to, so `miss` may be
    // used only in the else branch.
    if (auto copy = unindexed_copy(home, id, row)) {
      *res = std::move(*copy);
    } else {
      proto::oneline::emit("MSG_NOT_FOUND: " + sid + " (this node holds no message with that id)");
      std::error_code ec;
      // The error_code overload keeps a filesystem error from throwing; exists then returns false.
      if (row && !std::filesystem::exists(store::perch::endpoint_dir_in(home / "vunery", row->owner), ec))
        proto::oneline::emit("MSG_SENT_ELSEWHERE: " + sid + " was sent from this node to " + row->owner +
                       ", whose perch is not on this node; its text is kept where it was delivered — `qel msg show " +
                       sid + "` there shows it");
      else
        proto::diag::line(msgid::display(*miss));
      return 1;
    }
  }
  // The get cannot throw: a miss has either returned 1 or been replaced by a ResolvedMessage
  // above.
  const auto& m = std::get<msgid::ResolvedMessage>(*res);
  if (json)
    print_json(message_json(m));
  else
    print_stdout(message_text(m));
  return 0;
}

int verb_run(const MsgShow& c, const Invocation& inv) { return cmd_msg_show(c.id, inv.json); }

}  // namespace qel::cli
