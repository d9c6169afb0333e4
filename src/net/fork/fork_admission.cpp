#include "net/fork/fork_admission.hpp"

#include "store/context/contextstore.hpp"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "net/registry/registry.hpp"
#include "platform/clock.hpp"
#include "proto/addr.hpp"
#include "store/context/engine_room.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/access/gate.hpp"
#include "store/trust/subnet.hpp"
#include "store/trust/visibility.hpp"
#include "wire/mesh/refusal.hpp"

namespace qel::net::fork {

namespace {

using K = ForkOutcome::Kind;
namespace fs = std::filesystem;

ForkOutcome outcome(K kind, std::string text = {}) { return ForkOutcome{kind, std::move(text)}; }

ForkOutcome bad_new_id(std::string text) { return ForkOutcome{K::BadRequest, std::move(text), true}; }

}  // namespace

namespace {

class TrackedContext : public ContextStore {
 public:
  explicit TrackedContext(store::contextstore::ContextStore s) : store_(std::move(s)) {}
  qel::Result<void, std::string> fork_context(std::string_view source, std::string_view new_id) override {
    if (auto r = store::contextstore::fork_agent_context(store_, source, new_id); !r)
      return std::unexpected(r.error().text);
    return {};
  }

 private:
  store::contextstore::ContextStore store_;
};

}  // namespace

OpenContextStore tracked_context() {
  return []() -> qel::Result<std::unique_ptr<ContextStore>, std::string> {
    auto s = store::contextstore::open();
    if (!s) return std::unexpected(s.error().text);
    return std::make_unique<TrackedContext>(std::move(*s));
  };
}

ForkOutcome admit_fork(std::string_view source, std::string_view new_id, std::string_view subnet,
                       std::uint64_t created, const OpenContextStore& open_context) {
  if (auto ok = proto::identity::check_endpoint_id(new_id); !ok)
    return bad_new_id("invalid new id: " + proto::identity::fmt_id_error(ok.error()));
  // The source names a directory here as well; a peer's text must not reach outside
  // the endpoints' root.
  if (auto ok = proto::identity::check_endpoint_id(source); !ok)
    return outcome(K::BadRequest, "invalid source id: " + proto::identity::fmt_id_error(ok.error()));
  if (source == new_id)
    return outcome(K::BadRequest, "a same-node fork needs a new id (one perch per name per node)");
  if (auto reserved = store::engine_room::reserved_name_error(new_id))
    return outcome(K::BadRequest, std::move(*reserved));

  const auto subnets = store::subnet::load_store();
  if (!store::subnet::find_record(subnets, subnet)) return outcome(K::NoSubnet);

  const fs::path source_dir = store::perch::endpoint_dir(source);
  const auto source_info = store::info_json::read(source_dir);
  if (!source_info) return outcome(K::NoSource);

  const fs::path new_dir = store::perch::endpoint_dir(new_id);
  if (store::info_json::read(new_dir))
    return outcome(K::Taken, "a perch already holds this id on this node");

  const auto regs = registry::read_rows_dir(registry::rows_dir());
  if (auto it = regs.find(std::string(subnet)); it != regs.end()) {
    auto rows = registry::instances_of(it->second, new_id);
    if (!rows.empty()) {
      std::string text = "already exists in subnet '" + std::string(subnet) + "' on node(s): ";
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) text += ", ";
        text += rows[i].node;
      }
      return outcome(K::Taken, std::move(text));
    }
  }

  auto ctx = open_context ? open_context()
                          : qel::Result<std::unique_ptr<ContextStore>, std::string>(
                                std::unexpected(std::string("no context store on this node")));
  if (!ctx) return outcome(K::Failed, "context store: " + ctx.error());
  if (auto forked = (*ctx)->fork_context(source, new_id); !forked)
    return outcome(K::Failed,
                   std::string(source) + " -> " + std::string(new_id) + ": " + forked.error());

  std::error_code ec;
  fs::create_directories(new_dir, ec);
  if (ec) return outcome(K::Failed, std::string(new_id) + ": " + ec.message());

  // A fork of a harness-hosted endpoint is one too: the roads that bring sessions back
  // after a restart key on that kind.
  const std::string kind = source_info->state == "live_agent" ? "live_agent" : "ready_agent";
  auto rec = store::InfoJson::make(std::string(new_id), std::to_string(created),
                                   static_cast<std::uint32_t>(::getpid()), "", kind);
  store::info_json::record_identity(rec);
  rec.home_subnet = std::string(subnet);
  // No session holds the fork until it is started. Without a status the record would
  // count as live while the admitting process runs, and across nodes that is the brain.
  rec.status = "offline";
  rec.adapter = source_info->adapter;
  rec.resources = source_info->resources;
  // It works where its source worked: until a session of its own says otherwise, that
  // directory names its project, here and in what this node advertises.
  rec.cwd = source_info->cwd;
  if (auto w = store::info_json::write_locked(new_dir, rec); !w)
    return outcome(K::Failed, std::string(new_id) + ": " + w.error().text);

  // Under the store's update lock, so that a concurrent edit is not lost; the fork
  // stands without the entry.
  (void)store::visibility::modify([&](store::VisibilityStore& vis) {
    return store::visibility::add_sync_subnet_if_absent(vis, new_id, subnet);
  });
  return outcome(K::Forked);
}

wire::ForkReply fork_reply(const ForkOutcome& o, std::string_view source, std::string_view subnet) {
  switch (o.kind) {
    case K::Forked: return {"forked", std::nullopt};
    case K::NoSource: return {"no_source", std::string(source) + " is not on this node"};
    case K::Taken: return {"taken", o.text};
    case K::NoSubnet:
      return {"no_subnet", "this node does not hold subnet '" + std::string(subnet) + "'"};
    case K::BadRequest: return {"bad_request", o.text};
    case K::Failed: return {"failed", o.text};
  }
  return {"failed", o.text};
}

std::optional<wire::ForkReply> serve_fork_request(const wire::ForkRecord& request,
                                                  std::string_view requester,
                                                  const OpenContextStore& open_context) {
  using store::access::AdmitVerdict;
  // The gate counts an empty sender node as this node; a request from the mesh always
  // names its peer, so one that does not is refused like any other.
  if (requester.empty()) return std::nullopt;
  if (store::access::admit_operation(request.source, requester, "FORK", false) ==
      AdmitVerdict::Refused)
    return wire::ForkReply{std::string(wire::refusal::outcome), wire::refusal::detail("FORK")};
  const std::uint64_t now_s = platform::clock::now_ms() / 1000;
  const ForkOutcome o =
      admit_fork(request.source, request.new_id, request.subnet, now_s, open_context);
  return fork_reply(o, request.source, request.subnet);
}

}  // namespace qel::net::fork
