// The daemon's own drive and tunnel pipes end when their stop is requested.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <functional>
#include <optional>
#include <span>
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
      {"drive", [] { return client::drive_socket_name(); },
       [](std::stop_token stop) {
         drivehub::accept_drive_clients(client::drive_socket_name(), std::make_shared<drivehub::DriveHub>(), stop);
       }},
      {"tunnel", [] { return client::tunnel_socket_name(); },
       [](std::stop_token stop) {
         tunnelhub::accept_tunnel_clients(client::tunnel_socket_name(), std::make_shared<tunnelhub::TunnelHub>(),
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

// The loop returns only once its connection threads are gone: an open connection is
// shut by the stop, and nothing holds the hub any longer.
TEST_F(PipeStopTest, AStopEndsTheOpenConnectionsBeforeTheLoopReturns) {
  auto drive = std::make_shared<drivehub::DriveHub>();
  auto tunnels = std::make_shared<tunnelhub::TunnelHub>();
  const Pipe pipes[] = {
      {"drive", [] { return client::drive_socket_name(); },
       [drive](std::stop_token stop) { drivehub::accept_drive_clients(client::drive_socket_name(), drive, stop); }},
      {"tunnel", [] { return client::tunnel_socket_name(); },
       [tunnels](std::stop_token stop) {
         tunnelhub::accept_tunnel_clients(client::tunnel_socket_name(), tunnels,
                                          std::make_shared<tunnelhub::LocalLoopbackStreams>(), stop);
       }},
  };
  const std::function<long()> holders[] = {[&] { return drive.use_count(); }, [&] { return tunnels.use_count(); }};
  for (std::size_t i = 0; i < std::size(pipes); ++i) {
    const auto& p = pipes[i];
    std::optional<platform::LocalStream> open;
    std::jthread loop([&p](std::stop_token stop) { p.serve(stop); });
    ASSERT_TRUE(wait_for([&] {
      auto s = client::ipc::dial_local_server(p.name());
      if (s) open = *s;
      return s.has_value();
    })) << p.label;
    // The test's, the table's and the loop's copies, and the connection thread's.
    ASSERT_TRUE(wait_for([&] { return holders[i]() == 4; })) << p.label;
    timeval tv{};
    tv.tv_sec = 10;
    ::setsockopt(open->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    loop.request_stop();
    loop.join();
    EXPECT_EQ(holders[i](), 2) << p.label;
    std::uint8_t byte = 0;
    auto after = open->read_some(std::span(&byte, 1));
    ASSERT_TRUE(after) << p.label << ": " << after.error().text;
    EXPECT_EQ(*after, 0u) << p.label;
  }
}

TEST_F(PipeStopTest, AStopRequestedBeforeTheBindEndsTheLoopAtOnce) {
  std::stop_source stop;
  stop.request_stop();
  drivehub::accept_drive_clients(client::drive_socket_name(), std::make_shared<drivehub::DriveHub>(), stop.get_token());
  tunnelhub::accept_tunnel_clients(client::tunnel_socket_name(), std::make_shared<tunnelhub::TunnelHub>(),
                                   std::make_shared<tunnelhub::LocalLoopbackStreams>(), stop.get_token());
  EXPECT_FALSE(client::ipc::dial_local_server(client::drive_socket_name()));
  EXPECT_FALSE(client::ipc::dial_local_server(client::tunnel_socket_name()));
}

}  // namespace
}  // namespace qel::daemon::testing
