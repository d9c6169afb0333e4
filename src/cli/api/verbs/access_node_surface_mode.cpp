// `qel api access-node-surface-mode`: this node's posture for one control surface.
#include "cli/api/api_access.hpp"
#include "cli/api/verbs/api_verbs.hpp"
#include "proto/text.hpp"

namespace qel::cli {

using argparse::Arg;

const argparse::Form<ApiAccessNodeSurfaceMode>& verb_form(std::type_identity<ApiAccessNodeSurfaceMode>) {
  static const auto f = argparse::form<ApiAccessNodeSurfaceMode>(
      argparse::cmd("access-node-surface-mode")
          .about("Set this node's own posture for ONE control surface")
          .more("Only this node's engine room may run it. `unset` removes this node's entry for the surface, which "
                "is not the same as `open`: a surface that is on by default is on again, and an ordinary one falls "
                "back to this node's default posture."),
      api::with_auth<ApiAccessNodeSurfaceMode>({
          Arg::pos("surface", 1, &ApiAccessNodeSurfaceMode::surface)
              .required()
              .help("The control surface to set a posture for (`DISCOVER`, `MSG`, …)"),
          Arg::pos("mode", 2, &ApiAccessNodeSurfaceMode::mode)
              .required()
              .possible_values({"open", "closed", "unset"})
              .help("`open`, `closed`, or `unset` (remove this node's entry)"),
          Arg::pos("id", 3, &ApiAccessNodeSurfaceMode::id).required().help(api::caller_id_help),
      }));
  return f;
}

int verb_run(const ApiAccessNodeSurfaceMode& v, const api::ApiInvocation& inv) {
  const int mode = v.mode == "open" ? 0 : v.mode == "closed" ? 1 : 2;
  return api::with_context(inv, [&](const api::ApiContext&) {
    return api::access_node_surface_mode(v.id, proto::text::ascii_upper(v.surface), mode,
                                         api::token_source(v.auth.token, v.auth.session_id));
  });
}

}  // namespace qel::cli
