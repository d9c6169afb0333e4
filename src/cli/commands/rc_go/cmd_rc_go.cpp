#include "cli/commands/rc_go/cmd_rc_go.hpp"

#include <unistd.h>

#include <filesystem>

#include "cli/attach/attach_entry.hpp"
#include "cli/attach/attach_prompt.hpp"
#include "cli/core/text_pieces.hpp"
#include "cli/route/broker_helpers.hpp"
#include "cli/commands/endpoint/cmd_endpoint_create.hpp"
#include "cli/commands/endpoint/cmd_endpoint_helpers.hpp"
#include "cli/commands/endpoint/cmd_endpoint_stop.hpp"
#include "cli/args/helpfmt.hpp"
#include "cli/core/output.hpp"
#include "cli/core/stdin_read.hpp"
#include "client/harness_launch.hpp"
#include "platform/term_raw.hpp"
#include "proto/oneline.hpp"
#include "proto/text.hpp"
#include "store/perch/info_json.hpp"
#include "store/perch/perch.hpp"
#include "store/iolog/sessions_log.hpp"

namespace qel::cli {

namespace {

using wire::msg::AttachIntent;

void rc_err_line(const std::string& s) { proto::oneline::emit(s); }

}  // namespace

bool kick_confirmed(std::string_view answer) {
  auto a = proto::text::trim(answer);
  return a == "y" || a == "Y" || a == "yes" || a == "YES";
}

int cmd_rc(std::string_view target_v, AttachIntent intent, std::optional<std::string> code) {
  const std::string target(target_v);
  // No route can hold a target that is no address: say so before anything is asked. A
  // shell instance ("<owner>/shells/<name>") is checked by its owner's address.
  const auto shells = target.find("/shells/");
  const bool shell = shells != std::string::npos && shells > 0 && shells + 8 < target.size();
  if (auto invalid = invalid_target_line(shell ? target.substr(0, shells) : target)) {
    rc_err_line(*invalid);
    return 2;
  }
  if (target == "engine-room" && !code) {
    auto p = rc::prompt_engine_room_code(target);
    if (auto* f = std::get_if<rc::PromptFailed>(&p)) {
      rc_err_line("RC_FAIL:" + target + ": " + f->text);
      return 1;
    }
    if (std::holds_alternative<rc::PromptCancelled>(p)) {
      rc_err_line("RC_CANCELLED:" + target + ": no code entered; nothing attached");
      return 0;
    }
    code = std::get<rc::PromptDone>(p).line;
  }
  auto r = rc::rc_attach(target, intent, false, std::move(code));
  if (!r) {
    rc_err_line("RC_FAIL:" + target + ": " + r.error() +
                unanswered_peer_step(r.error(), "nothing was attached", "attach again"));
    return 1;
  }
  return *r == rc::RcEnd::NothingThere ? 1 : 0;
}

std::optional<std::string> last_resumable_session(const std::filesystem::path& dir) {
  auto all = store::sessions_log::read_all(dir);
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (!client::harnesshost::is_hex16(it->session_id)) return it->session_id;
  return std::nullopt;
}

int go_start_and_attach(std::string_view target_v, const std::filesystem::path& dir) {
  const std::string target(target_v);
  auto launch = recorded_launch(target);
  auto chosen = choose_adapter(std::nullopt, launch.adapter, list_harness_adapters());
  if (!chosen) {
    print_adapter_choice_needed(target, chosen.error());
    return 2;
  }
  return run_endpoint_session(*chosen, target, last_resumable_session(dir), launch.cwd, false, false, std::nullopt);
}

int cmd_go(std::string_view target_v) {
  const std::string target(target_v);
  if (target == "engine-room" || target.find('@') != std::string::npos)
    return cmd_rc(target, AttachIntent::Control, std::nullopt);
  const auto dir = store::perch::endpoint_dir(target);
  auto rec = store::info_json::read(dir);
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    rc_err_line(helpfmt::render_inline_markup(
        "NO_SUCH_ENDPOINT:" + target + ": nothing here by that name — mint it with `qel endpoint create " + target +
            "`, or check the spelling with `qel endpoint list`",
        stderr_color_enabled()));
    return 2;
  }
  bool live = false;
  if (auto c = connect_broker()) live = hosted_session_liveness(*c, target) == SessionLiveness::Live;
  if (!live) {
    if (rec && rec->rest_state == std::optional<std::string>("suspended") &&
        endpoint_rest_verb(target, RestKind::Wake, "WOKE", false, true) != 0)
      return 1;
    return go_start_and_attach(target, dir);
  }
  if (rec && rec->controlled) {
    auto again = store::info_json::read(dir);
    std::string suffix = again && again->driven_by ? " (currently driven from " + *again->driven_by + ")" : "";
    if (platform::term::stdin_is_tty()) {
      platform::term::write_all(2, proto::oneline::visible("'" + target + "' is being driven" + suffix) +
                                       ". Kick them off and take control? [y/N]: ");
      if (auto answer = read_stdin_line(); answer && kick_confirmed(*answer))
        return attach_after_start(target, AttachIntent::Take);
      rc_err_line("GO_CANCELLED:" + target + ": left at its controls; nothing attached");
      return 0;
    }
    rc_err_line("GO_CONTROLLED:" + target + ": someone is at its controls" + suffix +
             " and there is no terminal here to confirm a kick — take it deliberately with `qel rc " + target +
             " --take`, or watch without disturbing them with `qel rc " + target + " --view`");
    rc_err_line("GO_CANCELLED:" + target + ": left at its controls; nothing attached");
    return 0;
  }
  return attach_after_start(target, AttachIntent::Control);
}

int run_rc(const Rc& rc) {
  AttachIntent intent = rc.view ? AttachIntent::Viewer : rc.take ? AttachIntent::Take : AttachIntent::Control;
  return cmd_rc(rc.id, intent, rc.code);
}

int run_go(const Go& go) { return cmd_go(go.id); }

}  // namespace qel::cli
