#include "cli/route/knock_route.hpp"

#include "platform/result.hpp"


namespace qel::cli {

std::string knock_directionality_guidance(std::optional<std::string_view> verb, std::string_view flag) {
  std::string command = "qel knock";
  if (verb) command += " " + std::string(*verb);
  std::string advice;
  if (verb && (*verb == "new-code" || *verb == "approve")) {
    advice =
        "an approval and a mint declare no directionality at all — accepting is your own side's act. To reach them "
        "back, knock back: `qel knock <them> --send-receive`";
  } else if (flag == "--mutual") {
    advice = "say --send-receive";
  } else {
    advice = "say --send-only";
  }
  return "KNOCK_FLAG_RETIRED: `" + command + "` no longer takes " + std::string(flag) +
         " (retired 2026-08-04, releases#144) — " + advice + ". Nothing was done";
}

qel::Result<KnockInvocation, std::string> cmd_knock_target(const Knock& k) {
  bool bare_args = k.target || k.surfaces || k.for_endpoint || k.send_only || k.send_receive;
  if (k.command) {
    if (!bare_args) return KnockInvocation{*k.command};
    return std::unexpected(
        "KNOCK_BARE_ARGS_WITH_SUBCOMMAND: a target and `--surfaces`/`--for`/`--send-only`/`--send-receive` belong to "
        "the bare `qel knock <target>` form. `qel knock " +
        command_path(*k.command) + "` takes its own arguments after the subcommand name; nothing was done");
  }
  if (k.target) {
    return KnockInvocation{KnockBareSend{*k.target, k.surfaces, k.for_endpoint, k.send_only, k.send_receive}};
  }
  return std::unexpected(std::string(
      "KNOCK_NO_TARGET: name the endpoint to knock (`qel knock <target>`), or pick a subcommand — `send`, `list`, "
      "`approve`, `deny`, `new-code`, `redeem`"));
}

}  // namespace qel::cli
