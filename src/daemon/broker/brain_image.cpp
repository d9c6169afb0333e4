#include "daemon/broker/brain_image.hpp"

#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "daemon/sessions/attach.hpp"
#include "daemon/broker/broker.hpp"
#include "wire/codec/codec_util.hpp"
#include "wire/local/msg_seal.hpp"

namespace qel::daemon {

namespace {

using wire::Envelope;
using wire::write_msg;

struct ImageState : BrokerComponent {
  std::mutex mu;
  std::uint64_t generation = 0;
  std::optional<std::string> version;
  std::shared_ptr<std::atomic<bool>> restart_request;  // write-once
};

void reply(ConnState& cs, std::string kind, proto::json::JsonValue payload) {
  broker::send(*cs.conn, Envelope::make(std::move(kind), std::move(payload)));
}

}  // namespace

std::atomic<std::uint64_t>& current_brain_generation() {
  static std::atomic<std::uint64_t> g{0};
  return g;
}

bool set_supervisor_link(Broker& b, std::shared_ptr<std::atomic<bool>> restart_request) {
  auto& st = b.component<ImageState>();
  std::lock_guard g(st.mu);
  if (st.restart_request) return false;
  st.restart_request = std::move(restart_request);
  return true;
}

void register_brain_image_handlers(Broker& b) {
  b.on("broker-image", [](Broker&, const Envelope&, ConnState& cs) {
    auto pid = static_cast<std::uint32_t>(::getpid());
    reply(cs, "broker-image-reply", write_msg(wire::msg::BrokerImageReply{std::string(program_version), pid, pid}));
  });
  b.on("coordinator-image-announce", [](Broker& br, const Envelope& e, ConnState& cs) {
    bool accepted = false;
    if (auto a = wire::read_msg<wire::msg::CoordinatorImageAnnounce>(e.payload)) {
      std::uint64_t current = current_brain_generation().load();
      // A brain of an older generation cannot overwrite its successor's record.
      if (current != 0 && a->generation + 1 == current) {
        auto& st = br.component<ImageState>();
        std::lock_guard g(st.mu);
        st.generation = a->generation;
        st.version = a->version;
        accepted = true;
      }
    }
    reply(cs, "coordinator-image-announce-reply", write_msg(wire::msg::CoordinatorImageAnnounceReply{accepted}));
  });
  b.on("coordinator-image", [](Broker& br, const Envelope&, ConnState& cs) {
    auto& st = br.component<ImageState>();
    std::optional<std::string> version;
    {
      std::lock_guard g(st.mu);
      version = st.version;
    }
    reply(cs, "coordinator-image-reply", write_msg(wire::msg::CoordinatorImageReply{version}));
  });
  b.on("brain-restart", [](Broker& br, const Envelope&, ConnState& cs) {
    auto& st = br.component<ImageState>();
    std::shared_ptr<std::atomic<bool>> flag;
    {
      std::lock_guard g(st.mu);
      flag = st.restart_request;
    }
    if (flag) flag->store(true);
    reply(cs, "brain-restarted", write_msg(wire::msg::BrainRestarted{flag != nullptr}));
  });
  b.on("stall-evicts", [](Broker&, const Envelope&, ConnState& cs) {
    auto [count, last_ms] = broker::stall_evicts();
    reply(cs, "stall-evicts-reply", write_msg(wire::msg::StallEvictsReply{count, last_ms}));
  });
}


}  // namespace qel::daemon
