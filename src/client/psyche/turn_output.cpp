#include "client/psyche/turn_output.hpp"

#include "client/notif/notif_post.hpp"
#include "live/deliver.hpp"
#include "platform/clock.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/trust/subnet.hpp"

namespace qel::client::psyche {

OutputOutcome deliver_output(const OutputContext& c, const OutputItem& item) {
  const std::string text(proto::text::trim(item.text));
  if (text.empty()) return {5, 0, {}};
  if (text.size() > kMaxOutputBytes) return {6, 0, {}};
  if (item.notice) {
    if (!c.notifs || !c.epoch || !c.ctx) return {3, 0, "no notification store"};
    store::notif_store::NewNotif draft;
    draft.subnet = c.subnet;
    draft.kind = "psyche";
    draft.from_id = c.sender;
    draft.body = text;
    draft.scope = c.scope;
    auto posted = notif::post(*c.notifs, c.prefix, *c.epoch, std::move(draft), *c.ctx, store::perch::vunery_dir(),
                              static_cast<std::int64_t>(platform::clock::now_ms()));
    if (!posted) return {3, 0, posted.error()};
    if (auto* local = std::get_if<notif::Local>(&posted->outcome))
      return {1, static_cast<std::uint8_t>(local->code), local->endpoint};
    return {2, 0, notif::outcome_line(posted->row, posted->outcome).value_or("")};
  }
  if (!c.target || proto::text::trim(*c.target).empty()) return {4, 0, {}};
  auto code = live::deliver_local(*c.target, c.sender, text, store::perch::vunery_dir(), c.window, false);
  return {0, static_cast<std::uint8_t>(code), {}};
}

void deliver_turn_replies(const std::string& endpoint, const std::vector<live::TurnReply>& replies) {
  if (replies.empty()) return;
  OutputContext c;
  c.sender = endpoint + "-psyche";
  c.target = endpoint;
  auto db = store::notif_store::open_db();
  auto epoch = store::epoch::load();
  const auto ctx = store::load_subnets_and_visibility();
  if (db) c.notifs = &*db;
  c.epoch = &epoch;
  c.ctx = &ctx;
  c.prefix = self_node_id_hex();
  if (auto home = store::perch::home_subnet_of(endpoint)) {
    c.subnet = *home;
  } else if (auto subnets = store::subnet::load_store(); subnets.subnets.size() == 1) {
    c.subnet = subnets.subnets.front().name;
  }
  for (const auto& r : replies) {
    auto out = deliver_output(c, {r.kind == wire::psyche::EventKind::Notify, r.body});
    if (out.code == 3)
      proto::oneline::emit("PSYCHE_NOTICE_FAIL:" + endpoint + ": " + out.text);
    else if (out.code == 0 && out.detail >= static_cast<std::uint8_t>(live::DeliverOutcome::NoPerch) &&
             out.detail != static_cast<std::uint8_t>(live::DeliverOutcome::Nothing))
      proto::oneline::emit("PSYCHE_REPLY_UNDELIVERED:" + endpoint + ": delivery code " + std::to_string(out.detail));
    else if (out.code == 6)
      proto::oneline::emit("PSYCHE_OUTPUT_TOO_LONG:" + endpoint + ": over " + std::to_string(kMaxOutputBytes) +
                           " bytes — not handed on");
  }
}

}  // namespace qel::client::psyche
