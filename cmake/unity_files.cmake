# The files compiled alone rather than in a unity batch (cmake/unity.cmake); every other
# file of a library or test binary joins a batch. Files of one namespace in one batch
# share its unnamed namespace and see each other's macros, so a file whose own helpers
# take a name that another file of its target also uses shows as a redefinition or an
# ambiguous call: give the helper a name of its own, or list the file here.
set(QEL_UNITY_ALONE
  # ncurses defines OK, a name SQLiteCpp declares.
  src/cli/picker/picker_term.cpp
  # The same helpers as a neighbour's, under the same names.
  src/daemon/nethost/pair_requests.cpp
  src/runtime/launch/role_launcher.cpp
  src/wire/mesh/peer_records.cpp
  # Its own `K`, as a neighbour has.
  src/brain/feeds/rest_feed.cpp
  # Tests whose helpers share a neighbour's name (or meet its using-directives).
  tests/brain/feeds/notif_feed_test.cpp
  tests/brain/feeds/redeem_feed_test.cpp
  tests/brain/feeds/registry_host_test.cpp
  tests/brain/pump/address_book_test.cpp
  tests/cli/api/api_io_events_test.cpp
  tests/cli/api/api_psyche_download_test.cpp
  tests/cli/api/api_shutdown_test.cpp
  tests/cli/api/api_state_test.cpp
  tests/cli/api/api_workers_test.cpp
  tests/cli/commands/grant/grant_test.cpp
  tests/cli/core/parse_test.cpp
  tests/cli/defs_agent_groups_test.cpp
  tests/client/notif_update_test.cpp
  tests/client/psyche/psyche_pulse_test.cpp
  tests/client/update/selfupdate_test.cpp
  tests/daemon/broker/seal_ceremony_test.cpp
  tests/e2e/api_turn_test.cpp
  tests/e2e/cross_node_send_test.cpp
  tests/e2e/knock_local_test.cpp
  tests/e2e/knock_two_daemons_test.cpp
  tests/e2e/message_road_e2e_test.cpp
  tests/e2e/pairing_two_daemons_test.cpp
  tests/e2e/picker_tmux_test.cpp
  tests/e2e/pump_two_daemons_test.cpp
  tests/e2e/release_mesh_test.cpp
  tests/live/drop_test.cpp
  tests/store/home/lines_test.cpp
  tests/store/trust/access_decision_test.cpp
  tests/store/trust/gate_test.cpp
  tests/store/trust/rotation_test.cpp
  tests/store/trust/subnet_test.cpp
  tests/store/trust/trust_records_test.cpp
)
