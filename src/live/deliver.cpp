#include "live/deliver.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include "live/link.hpp"
#include "platform/local_socket.hpp"
#include "platform/threads.hpp"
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

bool endpoint_is_live(std::string_view id) {
  std::error_code ec;
  if (!std::filesystem::exists(store::perch::ready_marker_path(id), ec)) return false;
  return store::info_json::is_live(store::perch::endpoint_dir(id));
}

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
  if (body.empty()) return DeliverOutcome::Nothing;
  if (!endpoint_is_live(target) && !has_perch(target)) return DeliverOutcome::NoPerch;
  if (window != store::spool::kWindowActiveOnly && push_frame(target, sender, body, registry_root))
    return DeliverOutcome::Live;
  return spooled(store::spool::enqueue_with(store::perch::endpoint_dir(target), sender, body, window,
                                            store::spool::kChannelAny, ephemeral),
                 target);
}

struct PreparedDelivery::Ahead {
  // What the thread looks up and opens before the text exists.
  struct Found {
    bool looked_up = false;
    std::optional<std::string> address;
    store::spool::Result<std::optional<store::Connection>> spool{std::optional<store::Connection>{}};
  };
  Ahead(bool push, std::string id, Path root, std::function<void()> first)
      : work(
            "qel-deliver",
            [this, push, id, root, first = std::move(first)] {
              if (first) first();
              Found f;
              // A status that is not live means the lookup's prune takes any row of the
              // endpoint's, so its answer is none already: the lookup runs after the spool
              // is handed over, beside the insert, and only its pruning counts.
              lookup_after = push && store::info_json::live_by_status(root, id) == false;
              if (push) {
                if (!lookup_after) f.address = store::registry::lookup_live_address(id, root);
                f.looked_up = true;
              }
              // A spool not there yet is made by the insert itself, only once it is needed.
              f.spool = store::spool::open_existing(store::perch::endpoint_dir(id));
              return f;
            },
            [this, id, root] {
              // The lookup first: the caller's errand comes only once its text exists.
              if (lookup_after) (void)store::registry::lookup_live_address(id, root);
              if (auto& job = errand.take(); job && claim_errand()) run_errand(job);
              errand_done.store(true, std::memory_order_release);
              errand_done.notify_all();
            }) {}
  ~Ahead() {
    if (!errand_given) errand.give({});  // lets the thread through to its end
  }
  // Hands the caller's work to the thread, which takes it once its own is handed over.
  void give_errand(std::function<void()> job) {
    if (errand_given) return job();  // the thread's one errand is taken
    errand_given = true;
    errand.give(std::move(job));
  }
  // A caller through with its own part first runs the errand itself, rather than wait
  // for the thread to get to it after its lookup.
  void await_errand() {
    if (!errand_given) return;
    if (claim_errand()) return run_errand(errand.take());
    platform::threads::await_flag(errand_done);
  }
  // The errand is run by whichever side claims it first.
  bool claim_errand() { return !errand_claimed.exchange(true, std::memory_order_acq_rel); }
  static void run_errand(const std::function<void()>& job) {
    try {
      job();
    } catch (...) {
    }
  }

  bool lookup_after = false;  // the thread's own, set before the result is raised
  platform::threads::Handoff<std::function<void()>> errand;
  bool errand_given = false;  // the caller's own
  std::atomic<bool> errand_done{false};
  std::atomic<bool> errand_claimed{false};
  platform::threads::Early<Found> work;
};

PreparedDelivery::PreparedDelivery(std::string_view target, const Path& registry_root, std::string_view window,
                                   std::function<void()> first)
    : target_(target), registry_root_(registry_root), window_(window) {
  if (endpoint_is_live(target_) || !has_perch(target_)) return;
  auto ahead = std::make_unique<Ahead>(window_ != store::spool::kWindowActiveOnly, target_, registry_root_,
                                       std::move(first));
  if (ahead->work.started()) ahead_ = std::move(ahead);  // else finish does it all on the caller's thread
}

PreparedDelivery::~PreparedDelivery() = default;

bool PreparedDelivery::started() const { return ahead_ != nullptr; }

DeliverOutcome PreparedDelivery::finish(std::string_view sender, std::string_view text, bool ephemeral,
                                        std::function<void()> beside) {
  if (!ahead_) {
    if (beside) beside();
    return deliver_local(target_, sender, text, registry_root_, window_, ephemeral);
  }
  if (beside) ahead_->give_errand(std::move(beside));
  struct AwaitErrand {
    Ahead& ahead;
    ~AwaitErrand() { ahead.await_errand(); }
  } await_errand{*ahead_};
  std::string body = prepare_text(text);
  if (body.empty()) return DeliverOutcome::Nothing;
  if (!endpoint_is_live(target_) && !has_perch(target_)) return DeliverOutcome::NoPerch;
  // Out of memory on the thread: nothing found, and each step below is done here.
  Ahead::Found nothing;
  std::optional<Ahead::Found>& taken = ahead_->work.take();
  Ahead::Found& found = taken ? *taken : nothing;
  if (window_ != store::spool::kWindowActiveOnly) {
    const bool pushed = found.looked_up
                            ? found.address && push_frame_to(target_, *found.address, sender, body, registry_root_)
                            : push_frame(target_, sender, body, registry_root_);
    if (pushed) return DeliverOutcome::Live;
  }
  Path perch = store::perch::endpoint_dir(target_);
  if (found.spool && *found.spool)
    return spooled(store::spool::enqueue_on(std::move(**found.spool), perch, sender, body, window_,
                                            store::spool::kChannelAny, ephemeral),
                   target_);
  // No spool yet, or the early open failed: a fresh open makes it or says why not.
  return spooled(store::spool::enqueue_with(perch, sender, body, window_, store::spool::kChannelAny, ephemeral),
                 target_);
}

DeliverOutcome deliver_local_plain(std::string_view target, std::string_view sender, std::string_view text,
                                   const Path& registry_root) {
  std::string body = prepare_text(text);
  if (body.empty()) return DeliverOutcome::Nothing;
  if (!endpoint_is_live(target) && !has_perch(target)) return DeliverOutcome::NoPerch;
  return deliver_or_spool(target, sender, body, registry_root);
}

DeliverOutcome deliver_or_spool(std::string_view target, std::string_view sender, std::string_view text,
                                const Path& registry_root) {
  if (push_frame(target, sender, text, registry_root)) return DeliverOutcome::Live;
  return spooled(store::spool::enqueue(store::perch::endpoint_dir(target), sender, text), target);
}

DeliverOutcome spool_active_only(std::string_view target, std::string_view sender, std::string_view text) {
  std::string body = prepare_text(text);
  if (body.empty()) return DeliverOutcome::Nothing;
  if (!has_perch(target)) return DeliverOutcome::NoPerch;
  return spooled(store::spool::enqueue_active_only(store::perch::endpoint_dir(target), sender, body), target);
}

std::vector<ev::Attr> collect_event_attrs(const std::vector<ev::Attr>& attrs) {
  std::vector<ev::Attr> out;
  for (const auto& a : attrs)
    if (a.first != "type") out.push_back(a);
  return out;
}

EnrichedEvent enrich_msg_event(const Path& tracked_dir, std::string_view receiver, std::string_view sender,
                               std::string_view text, std::optional<std::string_view> trust_warning) {
  if (ev::is_event(text)) {
    auto parsed = ev::parse_event(ev::strip_reserved_attrs(std::string(text)));
    if (!parsed || parsed->type != std::optional<std::string>(std::string(ev::type_msg)))
      return {std::string(text), false};
    std::string from(ev::from_attr(*parsed).value_or(""));
    auto monics = store::monic::mnemonics_json(tracked_dir, receiver, from, parsed->body);
    auto kept = collect_event_attrs(parsed->attrs);
    std::vector<ev::AttrRef> refs;
    for (const auto& a : kept) refs.emplace_back(a.first, a.second);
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
