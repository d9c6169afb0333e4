// `qel msg show <id>`: one message read back by its short id.
#include "cli/commands/send/msg_show.hpp"

#include "cli/commands/send/defs_msg.hpp"
#include "cli/core/output.hpp"
#include "proto/event.hpp"
#include "proto/json_build.hpp"
#include "store/home/perch.hpp"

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
  if (!ev || ev->body.empty()) return stored;
  // An escaped body does not stand in the text as itself; the whole text is shown then.
  auto at = stored.find(ev->body);
  if (at == std::string_view::npos) return stored;
  return stored.substr(at, ev->body.size());
}

std::string message_text(const msgid::ResolvedMessage& m) {
  std::string out = m.short_id + " from " + m.from_id + " to " + m.owner + " at " + std::to_string(m.created_at) +
                    "ms [" + m.source + "]\n";
  if (m.reply_to) out += "in reply to: " + *m.reply_to + "\n";
  for (const auto& a : m.attachments)
    out += "attachment: " + a.name + " " + a.url + " (" + std::to_string(a.bytes) + " bytes)\n";
  out += "---\n";
  out += stored_message_body(m.body);
  out += "\n";
  return out;
}

json::JsonValue message_json(const msgid::ResolvedMessage& m) {
  auto obj = json::make_object();
  json::set(obj, "short_id", json::make_string(m.short_id));
  json::set(obj, "owner", json::make_string(m.owner));
  json::set(obj, "from", json::make_string(m.from_id));
  json::set(obj, "created_at_ms", json::make_int(m.created_at));
  if (m.reply_to) json::set(obj, "reply_to", json::make_string(*m.reply_to));
  json::set(obj, "source", json::make_string(m.source));
  json::set(obj, "body", json::make_string(std::string(stored_message_body(m.body))));
  auto list = json::make_array();
  for (const auto& a : m.attachments) {
    auto item = json::make_object();
    json::set(item, "name", json::make_string(a.name));
    json::set(item, "url", json::make_string(a.url));
    json::set(item, "bytes", json::make_number(a.bytes));
    json::push(list, std::move(item));
  }
  json::set(obj, "attachments", std::move(list));
  return obj;
}

int cmd_msg_show(std::string_view id, bool json) {
  const std::string sid(id);
  if (!msgid::is_valid_short_id(id)) {
    write_one_line("MSG_ID_INVALID: " + sid + " is not a short-ID (base32, no 0/1/8)");
    return 1;
  }
  auto res = msgid::resolve(store::perch::home_dir(), id);
  if (!res) {
    write_one_line("MSG_READ_ERROR: " + sid + ": " + res.error().text);
    return 1;
  }
  if (const auto* miss = std::get_if<msgid::MissReport>(&*res)) {
    write_one_line("MSG_NOT_FOUND: " + sid + " (this node holds no message with that id)");
    print_stderr(msgid::display(*miss) + "\n");
    return 1;
  }
  const auto& m = std::get<msgid::ResolvedMessage>(*res);
  if (json)
    print_json(message_json(m));
  else
    print_stdout(message_text(m));
  return 0;
}

int verb_run(const MsgShow& c, const Invocation& inv) { return cmd_msg_show(c.id, inv.json); }

}  // namespace qel::cli
