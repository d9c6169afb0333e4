#include "client/shell/shell_consent.hpp"

#include <unistd.h>


#include "client/brain_client.hpp"
#include "client/brain_requests.hpp"
#include "client/pipe_names.hpp"
#include "client/shell/shell_channel.hpp"
#include "client/shell/shell_instances.hpp"
#include "live/deliver.hpp"
#include "store/db/registry.hpp"
#include "platform/clock.hpp"
#include "platform/fs/fs.hpp"
#include "proto/event.hpp"
#include "proto/identity.hpp"
#include "proto/oneline.hpp"
#include "store/trust/grants.hpp"
#include "store/perch/info_json.hpp"
#include "store/identity/node_key.hpp"
#include "store/perch/perch.hpp"
#include "store/perch/shell_records.hpp"
#include "store/db/spool.hpp"

namespace qel::client {

namespace consent {

std::optional<LiveEndpoint> latest_live_endpoint(const Path& vunery) {
  return notif::most_recent_local_endpoint(vunery);
}

ConsentVerdict grant_allows_in(const store::GrantStore& store, std::string_view capability, std::string_view agent,
                               std::string_view node, const std::optional<std::string>& qualifier,
                               std::optional<LiveEndpoint> ask) {
  if (capability == "instantiate-anywhere" || capability == "remote-exec") return {ConsentVerdict::Kind::Refused, {}};
  if (store::grants::find_grant(store, capability, agent, node, qualifier)) return {ConsentVerdict::Kind::Allowed, {}};
  return {ConsentVerdict::Kind::NotGranted, std::move(ask)};
}

ConsentVerdict grant_allows(const Path& vunery, std::string_view capability, std::string_view agent,
                            std::string_view node, const std::optional<std::string>& qualifier) {
  auto store = store::grants::load_store();
  return grant_allows_in(store, capability, agent, node, qualifier, latest_live_endpoint(vunery));
}

Answer record_always_answer(store::GrantStore& store, const ConsentRequest& req, Answer answer) {
  if (answer == Answer::Always) {
    store.add(req.capability, req.agent, req.node, req.qualifier);
  }
  return answer;
}

std::string consent_text(const ConsentRequest& req) {
  std::string s = "consent-needed cap=" + req.capability + " agent=" + req.agent + " node=" + req.node;
  if (req.qualifier) s += " qual=" + *req.qualifier;
  s += "\nallow always: `qel grant add " + req.capability + " " + req.agent;
  if (req.qualifier) s += " --qualifier " + *req.qualifier;
  s += "` — or answer once / dismiss to deny";
  return s;
}

qel::Result<std::string, std::string> notify_grant_request(const ConsentRequest& req,
                                                           store::notif_store::NotifStore& db,
                                                           store::epoch::EpochCounter& epoch,
                                                           std::string_view anchor,
                                                           const store::SubnetVisibility& ctx,
                                                           std::string_view prompt_text, std::int64_t now_ms) {
  const std::string prefix = self_node_id_hex();
  if (prefix.empty()) return std::unexpected(std::string("this node has no readable node key"));
  store::notif_store::NewNotif draft;
  draft.subnet = std::string(anchor);
  draft.kind = "consent";
  draft.from_id = req.agent;
  draft.body = consent_text(req);
  if (!prompt_text.empty()) draft.body += "\n" + std::string(prompt_text);
  draft.scope = store::NotifScope::Node;
  draft.coalesce_key = "consent:" + req.capability + "/" + req.agent + "/" + req.qualifier.value_or("");
  auto posted = notif::post(db, prefix, epoch, std::move(draft), ctx, store::perch::vunery_dir(), now_ms);
  if (!posted) return std::unexpected(posted.error());
  return posted->row.notif_id;
}

void allow_owner_shutdown(store::GrantStore& store, std::string_view agent, std::string_view node) {
  store::GrantRow row{std::string(kOwnerShutdown), std::string(agent), std::string(node), std::nullopt};
  if (std::find(store.rows.begin(), store.rows.end(), row) == store.rows.end()) store.rows.push_back(std::move(row));
}

void revoke_owner_shutdown(std::string_view agent) {
  auto own = store::identity::own_node_hex();
  if (!own) return;
  const std::string& node = *own;
  auto store = store::grants::load_store();
  auto before = store.rows.size();
  std::erase_if(store.rows, [&](const store::GrantRow& r) {
    return r.capability == kOwnerShutdown && r.agent == agent && r.node == node && !r.qualifier;
  });
  if (store.rows.size() != before) (void)store::grants::save_store(store);
}

}  // namespace consent

namespace nethost {

bool can_inject(std::string_view endpoint, const Path& vunery) {
  if (!live::endpoint_is_live(endpoint)) return false;
  // An endpoint with a live mailbox takes its messages there.
  if (store::registry::lookup_live_address(endpoint, vunery)) return false;
  auto info = store::info_json::read(store::perch::endpoint_dir_in(vunery, endpoint));
  return info && info->controllable.value_or(false);
}

InjectOutcome inject_message(std::string_view endpoint, std::string_view sender, std::string_view body,
                             const Path& vunery, bool native, bool stored) {
  using K = InjectOutcome::Kind;
  if (!can_inject(endpoint, vunery)) return {K::Unreachable, false};
  std::string text =
      (stored ? live::stored_msg_event(endpoint, sender, body) : live::msg_event_for(endpoint, sender, body)).text + "\n";
  auto brain = BrokerClient::connect(broker_socket_name(), platform::clock::now_ms());
  if (!brain) return {K::Unreachable, false};
  auto r = endpoint_input(*brain, std::string(endpoint), text, native);
  if (!r) return {K::Unreachable, false};
  if (!r->delivered) return {K::NotDelivered, r->spool_deferred};

  store::IoLogRow row;
  row.at_ms = platform::clock::now_ms();
  row.kind = "MSG_IN";
  row.payload = std::string(body);
  row.peer = std::string(sender);
  if (auto ev = proto::event::parse_event(body))
    if (auto id = proto::event::attr(*ev, "msg-id")) row.msg_id = std::string(*id);
  auto dir = store::perch::endpoint_dir_in(vunery, endpoint);
  auto seq = store::iolog::append(dir, row);
  if (!seq) proto::oneline::emit("IO_SINK_WARN:io-log: " + seq.error().text);
  shelllink::sink_io_event(vunery, endpoint, row, seq ? std::optional<std::uint64_t>(*seq) : std::nullopt);
  return {K::Delivered, r->spool_deferred};
}

}  // namespace nethost

namespace shelllink {

void sink_io_event(const Path& vunery, std::string_view endpoint, const store::IoLogRow& row,
                   std::optional<std::uint64_t> seq) {
  bool trigger = row.kind == "boot" || row.kind == "clear" || row.kind == "compact";
  auto record = trigger ? encode_boundary_record(endpoint, row.kind, seq)
                        : encode_io_record(endpoint, row.kind, row.payload, seq, row.truncated, row.mid);
  for (auto& [id, info] : store::shellinfo::list_shells(vunery, endpoint)) {
    auto token = shellhost::read_link_token(store::perch::shell_dir(vunery, endpoint, id));
    if (!token) continue;
    if (auto s = shellhost::spool_to_shell(vunery, endpoint, id, tag_record(link_key(*token), record)); !s)
      proto::oneline::emit("IO_SINK_WARN:shell-link: " + s.error());
  }
}

}  // namespace shelllink

namespace shellhost {

std::string_view drain_mode_tag(DrainMode m) {
  return m == DrainMode::IdleParked ? "IDLE_PARKED_DRAIN" : "NATIVE_PARKED_DRAIN";
}

std::size_t drain_parked_messages(std::string_view endpoint, const Path& vunery, DrainMode mode) {
  if (!nethost::can_inject(endpoint, vunery)) return 0;
  auto dir = store::perch::endpoint_dir_in(vunery, endpoint);
  auto leg = mode == DrainMode::IdleParked ? store::spool::TakenLeg::IdleInject : store::spool::TakenLeg::NativeInject;
  auto taken = store::spool::take_ready(
      dir, store::spool::taker_stamp(leg, std::nullopt, static_cast<std::uint32_t>(::getpid())));
  if (!taken || taken->empty()) return 0;
  std::size_t delivered = 0;
  std::vector<std::int64_t> rearm;
  for (std::size_t i = 0; i < taken->size(); ++i) {
    auto& row = (*taken)[i];
    if (rearm.empty()) {
      auto out = nethost::inject_message(endpoint, row.from_id, row.body, vunery, mode == DrainMode::NativeParked, true);
      if (out.kind == nethost::InjectOutcome::Kind::Delivered) {
        ++delivered;
        continue;
      }
    }
    rearm.push_back(row.id);
  }
  std::string tag(drain_mode_tag(mode));
  if (delivered > 0)
    proto::oneline::write_stderr(tag + ":" + std::string(endpoint) + ": injected " + std::to_string(delivered) +
                                 " parked message(s) via translation binary\n");
  if (!rearm.empty()) (void)store::spool::untake(dir, rearm);
  if (mode == DrainMode::IdleParked) {
    auto dropped = store::spool::drop_ephemeral(dir);
    if (dropped && *dropped > 0)
      proto::oneline::write_stderr(tag + ":" + std::string(endpoint) + ": evaporated " + std::to_string(*dropped) +
                                   " ephemeral message(s) (no carrier)\n");
  }
  return delivered;
}

bool has_idle_parked_messages(std::string_view endpoint, const Path& vunery) {
  if (!nethost::can_inject(endpoint, vunery)) return false;
  auto dir = store::perch::endpoint_dir_in(vunery, endpoint);
  if (!platform::fs::exists_no_follow(dir / ".idle")) return false;
  auto n = store::spool::pending_count(dir);
  return n && *n > 0;
}

}  // namespace shellhost
}  // namespace qel::client
