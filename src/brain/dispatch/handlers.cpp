// The handler of each stream kind, one line each; a kind not listed here is left
// unserved like a stream of unknown kind.
#include "brain/dispatch/serve.hpp"
#include "brain/feeds/digest_feed.hpp"
#include "brain/feeds/feed_handlers.hpp"
#include "brain/feeds/fork_feed.hpp"
#include "brain/feeds/serve_probe_feed.hpp"
#include "brain/feeds/shell_link_feed.hpp"
#include "brain/selfupdate/release_feed.hpp"
#include "brain/feeds/knock_feed.hpp"
#include "brain/feeds/presence_feed.hpp"
#include "brain/feeds/redeem_feed.hpp"
#include "brain/ops/message_receive.hpp"
#include "brain/feeds/seal_feed.hpp"
#include "brain/feeds/web_feed.hpp"
#include "wire/mesh/cross_node.hpp"

namespace qel::brain::dispatch {

// Handlers indexed by the numeric value of the stream kind, so 17 entries cover kinds 0 to 16. The
// table is built once, on the first call, and the language makes that safe when several stream
// threads call at the same time; later calls return the same array.
const std::array<Handler, 17>& handlers() {
  static const std::array<Handler, 17> table = [] {
    using K = wire::StreamKind;
    std::array<Handler, 17> h{};
    // The index is not checked: a kind valued 17 or more would write past the array, so adding one
    // means raising the size everywhere it is written. The order of the assignments does not
    // matter, since Registry, for example, lands at index 4 wherever its line stands.
    auto at = [&](K k) -> Handler& { return h[static_cast<std::size_t>(k)]; };
    at(K::Seal) = feeds::seal_stream;
    at(K::WanMsg) = feed_wan;
    at(K::Registry) = feeds::registry_stream;
    at(K::Attach) = feeds::attach_stream;
    at(K::Rest) = feeds::rest_stream;
    at(K::Notif) = feeds::notif_stream;
    at(K::Presence) = feeds::presence_stream;
    at(K::Update) = selfupdate::release_stream;
    at(K::Redeem) = feeds::redeem_stream;
    at(K::Knock) = feeds::knock_stream;
    at(K::Answer) = feeds::answer_stream;
    at(K::DigestPull) = feeds::digest_stream;
    at(K::Sync) = feeds::sync_stream;
    at(K::Fork) = feeds::fork_stream;
    at(K::ShellLink) = feeds::shell_link_stream;
    at(K::ServeProbe) = feeds::serve_probe_stream;
    at(K::Web) = feeds::web_stream;
    return h;
  }();
  return table;
}

}  // namespace qel::brain::dispatch
