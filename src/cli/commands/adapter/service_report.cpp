#include "cli/commands/adapter/service_report.hpp"

#include "cli/commands/adapter/adapter_common.hpp"
#include "client/daemon_control.hpp"
#include "client/pipe_names.hpp"
#include "client/service_control.hpp"
#include "proto/json_build.hpp"
#include "wire/codec/codec_util.hpp"

namespace qel::cli::adapter {

namespace msg = wire::msg;

namespace {

std::string state_words(const msg::ServiceStatus& r) {
  if (r.held) return "held for an update — stopped until the hold releases";
  if (r.supervised) return "running";
  switch (r.latch) {
    case msg::ServiceLatch::None: return "not running";
    case msg::ServiceLatch::GaveUp: return "not running: relaunch suppressed after repeated crashes";
    case msg::ServiceLatch::StartupFault: return "not running: a configuration fault";
    case msg::ServiceLatch::Unrecognized: break;
  }
  return "not running: a suppression this qel does not recognize (newer daemon)";
}

std::string outcome_words(msg::ServiceOutcome o) {
  switch (o) {
    case msg::ServiceOutcome::Started: return "started";
    case msg::ServiceOutcome::AlreadyRunning: return "already running";
    case msg::ServiceOutcome::Held: return "held for an update — starts when the hold releases";
    case msg::ServiceOutcome::BindDeferred: return "start = \"bind\" — starts at the adapter's first shell bind";
    case msg::ServiceOutcome::Latched: return "relaunch suppressed after repeated crashes — see the daemon log";
    case msg::ServiceOutcome::StartupFault: return "NOT started: a configuration fault — see the daemon log";
    case msg::ServiceOutcome::Unrecognized: break;
  }
  return "reported an outcome this qel does not recognize (newer daemon)";
}

}  // namespace

int service_view(const std::optional<std::string>& status_option, bool json) {
  std::optional<std::string> only;
  if (status_option) only = status_option->substr(0, status_option->find(':'));
  auto rows = client::servicehost::request(client::service_socket_name(), only);
  if (!rows) {
    if (rows.error().kind == platform::IoKind::TimedOut)
      err_line("ADAPTER_SERVICE_NO_ANSWER: the daemon did not answer — it may predate this command; restart the "
               "daemon to pick up the installed bits");
    else if (client::is_running())
      err_line("ADAPTER_SERVICE_NO_ANSWER: the daemon is running but does not serve this command — its bits predate "
               "it; restart the daemon to pick up the installed bits");
    else
      err_line("ADAPTER_SERVICE_NO_DAEMON: the daemon is not running");
    return 1;
  }
  std::vector<msg::ServiceStatus> kept;
  for (auto& r : *rows)
    if (!status_option || status_option->find(':') == std::string::npos || r.option == *status_option)
      kept.push_back(std::move(r));
  if (json) {
    auto list = proto::json::make_array();
    for (const auto& r : kept) proto::json::push(list, wire::write_msg(r));
    auto doc = proto::json::make_object();
    proto::json::set(doc, "services", std::move(list));
    return print_json_or_fail(doc);
  }
  if (kept.empty()) {
    if (status_option) {
      err_line("ADAPTER_SERVICE_UNKNOWN:" + *status_option +
               ": no registered adapter declares this service and none by that name is supervised; "
               "`qel adapter service list` shows the services there are");
      return 1;
    }
    out_line("no registered adapter declares a service");
    return 0;
  }
  for (const auto& r : kept) {
    std::string line = r.option + ": " + (r.start ? "start = \"" + *r.start + "\"" : std::string("no longer declared")) +
                       " — " + state_words(r);
    if (r.detail) line += " (" + *r.detail + ")";
    if (r.advisory) line += " · advisory: " + *r.advisory;
    out_line(line);
  }
  return 0;
}

void report_adapter_service(const std::optional<runtime::manifest::Service>& service, const std::string& name) {
  if (!service) return;
  auto outcomes = client::servicehost::request_reconcile(client::service_socket_name(), name);
  if (!outcomes) {
    err_line("ADAPTER_SERVICE_PENDING:" + name +
             ": service declared, but the daemon is not running — it starts at the next daemon boot");
    return;
  }
  for (const auto& o : *outcomes)
    err_line("ADAPTER_SERVICE:" + o.option + ": " + outcome_words(o.outcome) + (o.detail ? " (" + *o.detail + ")" : ""));
}

}  // namespace qel::cli::adapter
