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


struct ImageState : BrokerComponent {
  std::mutex mu;
  std::uint64_t generation = 0;  // the current generation value at the accepted announce
  std::optional<std::string> version;
  std::shared_ptr<std::atomic<bool>> restart_request;  // write-once
};

template <class Rec>
void reply(ConnState& cs, const Rec& rec) {
  broker::send(*cs.conn, wire::envelope_of(rec));
}

}  // namespace

platform::chan::Wake& supervisor_doorbell() {
  static platform::chan::Wake w;
  return w;
}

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
  using namespace wire::msg;
  b.on<BrokerImageReq>([](Broker&, const BrokerImageReq&, ConnState& cs) {
    auto pid = static_cast<std::uint32_t>(::getpid());
    reply(cs, BrokerImageReply{std::string(program_version), pid, pid});
  });
  // An unreadable announcement is refused, not answered with an error.
  b.on<CoordinatorImageAnnounce>(
      [](Broker& br, const CoordinatorImageAnnounce& a, ConnState& cs) {
        bool accepted = false;
        std::uint64_t current = current_brain_generation().load();
        // A brain of an older generation cannot overwrite its successor's record.
        if (current != 0 && a.generation + 1 == current) {
          auto& st = br.component<ImageState>();
          std::lock_guard g(st.mu);
          st.generation = current;
          st.version = a.version;
          accepted = true;
        }
        reply(cs, CoordinatorImageAnnounceReply{accepted});
      },
      {.unreadable = [](Broker&, ConnState& cs, const proto::json::Error&) {
        reply(cs, CoordinatorImageAnnounceReply{false});
      }});
  b.on<CoordinatorImageReq>([](Broker& br, const CoordinatorImageReq&, ConnState& cs) {
    auto& st = br.component<ImageState>();
    std::optional<std::string> version;
    {
      // A record of an earlier brain is not reported once another has been launched.
      std::lock_guard g(st.mu);
      std::uint64_t current = current_brain_generation().load();
      if (current != 0 && st.generation == current) version = st.version;
    }
    reply(cs, CoordinatorImageReply{version});
  });
  b.on<BrainRestartReq>([](Broker& br, const BrainRestartReq&, ConnState& cs) {
    auto& st = br.component<ImageState>();
    std::shared_ptr<std::atomic<bool>> flag;
    {
      std::lock_guard g(st.mu);
      flag = st.restart_request;
    }
    if (flag) {
      flag->store(true);
      supervisor_doorbell().poke();
    }
    reply(cs, BrainRestarted{flag != nullptr});
  });
  b.on<StallEvictsReq>([](Broker&, const StallEvictsReq&, ConnState& cs) {
    auto [count, last_ms] = sessionhost::stall_evicts();
    reply(cs, StallEvictsReply{count, last_ms});
  });
}


}  // namespace qel::daemon
