// The daemon's own drive and tunnel pipes end when their stop is requested.
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "client/ipc.hpp"
#include "client/pipe_names.hpp"
#include "daemon/shell_test_fixture.hpp"
#include "daemon/shellhost/drive_hub.hpp"
#include "daemon/shellhost/tunnel_hub.hpp"

namespace qel::daemon::testing {
namespace {

struct Pipe {
  std::string label;
  std::function<std::string()> name;
  std::function<void(std::stop_token)> serve;
};

class PipeStopTest : public ShellHomeTest {};

TEST_F(PipeStopTest, AStopEndsTheAcceptLoopAndThePipeStopsAnswering) {
  const Pipe pipes[] = {
      {"drive", [] { return drive_socket_name(); },
       [](std::stop_token stop) {
         drivehub::accept_drive_clients(drive_socket_name(), std::make_shared<drivehub::DriveHub>(), stop);
       }},
      {"tunnel", [] { return tunnel_socket_name(); },
       [](std::stop_token stop) {
         tunnelhub::accept_tunnel_clients(tunnel_socket_name(), std::make_shared<tunnelhub::TunnelHub>(),
                                          std::make_shared<tunnelhub::LocalLoopbackStreams>(), stop);
       }},
  };
  for (const auto& p : pipes) {
    std::jthread loop([&p](std::stop_token stop) { p.serve(stop); });
    ASSERT_TRUE(wait_for([&] { return static_cast<bool>(client::ipc::dial_local_server(p.name())); })) << p.label;
    loop.request_stop();
    loop.join();
    EXPECT_FALSE(client::ipc::dial_local_server(p.name())) << p.label;
  }
}

TEST_F(PipeStopTest, AStopRequestedBeforeTheBindEndsTheLoopAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  drivehub::accept_drive_clients(drive_socket_name(), std::make_shared<drivehub::DriveHub>(), stop.get_token());
  tunnelhub::accept_tunnel_clients(tunnel_socket_name(), std::make_shared<tunnelhub::TunnelHub>(),
                                   std::make_shared<tunnelhub::LocalLoopbackStreams>(), stop.get_token());
  EXPECT_FALSE(client::ipc::dial_local_server(drive_socket_name()));
  EXPECT_FALSE(client::ipc::dial_local_server(tunnel_socket_name()));
}

}  // namespace
}  // namespace qel::daemon::testing
