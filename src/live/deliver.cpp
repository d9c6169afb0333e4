/*
 * Decides whether a message goes to an endpoint's listener or into its spool, and builds the event
 * text shown to the receiver. The delivery functions first clean the text and check that the
 * target exists, then push a frame and fall back to the spool when the push fails;
 * deliver_or_spool is the bare last step and expects both checks done. The event functions all go
 * through enrich_msg_event, which adds the receiver's monics and an optional trust warning. The
 * chunked forms then split the result to fit the live link.
 */
#include "live/deliver.hpp"

#include <system_error>

#include "live/link.hpp"
#include "platform/local_socket.hpp"
#include "proto/chunk.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/context/monic.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/db/registry.hpp"
#include "store/db/spool.hpp"

namespace qel::live {

namespace ev = proto::event;

namespace {

// A failed insert is not a queued message: say so, and let the caller report it.
DeliverOutcome spooled(const store::spool::Result<void>& r, std::string_view target) {
  if (r) return DeliverOutcome::Spooled;
  proto::oneline::emit("SPOOL_INSERT_FAIL: target=" + std::string(target) + " error=" + r.error().text());
  return DeliverOutcome::SpoolFailed;
}

}  // namespace

// Both signs are needed: the ready marker must exist and the info record must report the endpoint
// as live. The marker is tested first, so without it the record is not consulted.
bool endpoint_is_live(std::string_view id) {
  std::error_code ec;
  if (!std::filesystem::exists(store::perch::ready_marker_path(id), ec)) return false;
  return store::info_json::is_live(store::perch::endpoint_dir(id));
}

// Tells only that the endpoint has an info record, not that anything is listening. That is enough
// to spool for it.
bool has_perch(std::string_view id) {
  std::error_code ec;
  return std::filesystem::exists(store::perch::info_json_path(id), ec);
}

std::string prepare_text(std::string_view text) {
  return ev::strip_reserved_attrs(std::string(proto::text::trim(text)));
}

DeliverOutcome deliver_local(std::string_view target, std::string_view sender, std::string_view text,
                             const Path& registry_root, std::string_view window, bool ephemeral) {
  std::string body = prepare_text(text);
  // Emptiness is judged after cleaning, so a text of nothing but white space stops here and
  // reaches neither listener nor spool.
  if (body.empty()) return DeliverOutcome::Nothing;
  // Either sign is enough: a listener can take a frame, and an endpoint that is down but has a
  // perch can find the message in its spool.
  if (!endpoint_is_live(target) && !has_perch(target)) return DeliverOutcome::NoPerch;
  // An active-only message skips the push even when the endpoint is live, since a frame would
  // bypass the window, which only the spool row carries. For other windows a failed push is no
  // error and falls through to the spool.
  if (window != store::spool::kWindowActiveOnly && push_frame(target, sender, body, registry_root))
    return DeliverOutcome::Live;
  return spooled(store::spool::enqueue_with(store::perch::endpoint_dir(target), sender, body, window,
                                            store::spool::kChannelAny, ephemeral),
                 target);
}

DeliverOutcome deliver_local_plain(std::string_view target, std::string_view sender, std::string_view text,
                                   const Path& registry_root) {
  std::string body = prepare_text(text);
  if (body.empty()) return DeliverOutcome::Nothing;
  if (!endpoint_is_live(target) && !has_perch(target)) return DeliverOutcome::NoPerch;
  return deliver_or_spool(target, sender, body, registry_root);
}

// Sends the text exactly as given. A caller with raw sender text must run prepare_text first, as
// deliver_local_plain does, or reserved attributes would travel along.
DeliverOutcome deliver_or_spool(std::string_view target, std::string_view sender, std::string_view text,
                                const Path& registry_root) {
  if (push_frame(target, sender, text, registry_root)) return DeliverOutcome::Live;
  return spooled(store::spool::enqueue(store::perch::endpoint_dir(target), sender, text), target);
}

DeliverOutcome spool_active_only(std::string_view target, std::string_view sender, std::string_view text) {
  std::string body = prepare_text(text);
  if (body.empty()) return DeliverOutcome::Nothing;
  // Liveness is not asked for, because this path never pushes a frame; the perch alone decides.
  if (!has_perch(target)) return DeliverOutcome::NoPerch;
  return spooled(store::spool::enqueue_active_only(store::perch::endpoint_dir(target), sender, body), target);
}

// Drops the type attribute, since write_event is given the type separately and would otherwise
// meet it twice. The order of the others is kept.
std::vector<ev::Attr> collect_event_attrs(const std::vector<ev::Attr>& attrs) {
  std::vector<ev::Attr> out;
  for (const auto& a : attrs)
    if (a.first != "type") out.push_back(a);
  return out;
}

// Takes either a ready event or plain text. For a message event the reserved attributes are
// removed, the sender is read from the event itself and the sender argument is ignored; plain text
// is wrapped in a new event under the given sender. In both cases the monics are looked up by
// receiver, sender and body.
EnrichedEvent enrich_msg_event(const Path& tracked_dir, std::string_view receiver, std::string_view sender,
                               std::string_view text, std::optional<std::string_view> trust_warning) {
  if (ev::is_event(text)) {
    auto parsed = ev::parse_event(ev::strip_reserved_attrs(std::string(text)));
    // Text that doesn't parse, or an event of another type, is returned as it came in, reserved
    // attributes included, with rebuilt false. The trust warning is not added to it.
    if (!parsed || parsed->type != std::optional<std::string>(std::string(ev::type_msg)))
      return {std::string(text), false};
    std::string from(ev::from_attr(*parsed).value_or(""));
    auto monics = store::monic::mnemonics_json(tracked_dir, receiver, from, parsed->body);
    auto kept = collect_event_attrs(parsed->attrs);
    std::vector<ev::AttrRef> refs;
    for (const auto& a : kept) refs.emplace_back(a.first, a.second);
    // These are added after the stripping above, so the values come from this node and not from
    // the text.
    if (monics) refs.emplace_back("mnemonics-json", *monics);
    if (trust_warning) refs.emplace_back("trust-warning", *trust_warning);
    return {ev::write_event(ev::type_msg, std::span<const ev::AttrRef>(refs), parsed->body), true};
  }
  auto monics = store::monic::mnemonics_json(tracked_dir, receiver, sender, text);
  std::vector<ev::AttrRef> more;
  if (monics) more.emplace_back("mnemonics-json", *monics);
  if (trust_warning) more.emplace_back("trust-warning", *trust_warning);
  return {ev::msg_event_with_attrs(sender, std::span<const ev::AttrRef>(more), text), true};
}

EnrichedEvent msg_event_for(std::string_view receiver, std::string_view sender, std::string_view text) {
  return enrich_msg_event(store::perch::tracked_dir(), receiver, sender, text, std::nullopt);
}

EnrichedEvent msg_event_with_warning(std::string_view receiver, std::string_view sender, std::string_view text,
                                     std::string_view trust_warning) {
  return enrich_msg_event(store::perch::tracked_dir(), receiver, sender, text, trust_warning);
}

std::vector<std::string> chunked_msg_event(std::string_view receiver, std::string_view sender,
                                           std::string_view text) {
  return proto::chunk::split_event(msg_event_for(receiver, sender, text).text, proto::chunk::live_link_limit);
}

// Reads the trust warning out of the stored event before enrich_msg_event strips the reserved
// attributes, then passes it back in as the argument. Use this only for text this node has framed;
// for a sender's raw text it would keep a warning the sender wrote.
EnrichedEvent stored_msg_event(std::string_view receiver, std::string_view sender, std::string_view text) {
  std::optional<std::string> warning;
  if (ev::is_event(text))
    if (auto parsed = ev::parse_event(std::string(text)))
      if (auto w = ev::attr(*parsed, "trust-warning")) warning = std::string(*w);
  std::optional<std::string_view> w;
  if (warning) w = *warning;
  return enrich_msg_event(store::perch::tracked_dir(), receiver, sender, text, w);
}

std::vector<std::string> chunked_stored_msg_event(std::string_view receiver, std::string_view sender,
                                                  std::string_view text) {
  return proto::chunk::split_event(stored_msg_event(receiver, sender, text).text, proto::chunk::live_link_limit);
}

}  // namespace qel::live
