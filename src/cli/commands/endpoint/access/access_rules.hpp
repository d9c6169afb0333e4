// Editing access rules from the command line: turning the subject, surface and origin
// options into a rule, naming a node subject, the one routine that adds, replaces or
// removes a rule and reports what the write means, and the small questions its notices
// ask (may a node discover an endpoint, does the engine room disclose itself).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "store/context/engine_room.hpp"
#include "store/access/access.hpp"
#include "store/access/access_records.hpp"
#include "store/trust/subnet_records.hpp"
#include "wire/files/roster_snapshot.hpp"

namespace qel::cli {

// The rule the options describe, or the one-line message (no line feed) that says why
// it could never match anything.
qel::Result<store::AccessRule, std::string> parse_rule_subject(bool refusing, const std::optional<std::string>& surfaces,
                                                               const std::optional<std::string>& subject_endpoint,
                                                               const std::optional<std::string>& subject_node,
                                                               const std::optional<std::string>& any_of,
                                                               const std::optional<std::string>& origin);

// `self`, a 64-digit key or a node name -> a lower-case node key, or the message.
// `also`: more node ids the text may name, beside those the roster knows (the nodes the
// rules name, for a drill-down into them).
qel::Result<std::string, std::string> resolve_node_subject(std::string_view text,
                                                           const std::vector<std::string>& also = {});

// The access decision for DISCOVER on the endpoint, with that node as the sender.
bool discover_allowed(const store::AccessStore& access, std::string_view endpoint, std::string_view node,
                      const store::RosterStore& roster, const store::SubnetStore& subnets);

// Who is refused DISCOVER on an endpoint that a FORK grant now covers.
struct RefusedSubject {
  struct Machine {
    std::string node;
  };
  struct SubnetGroup {
    std::string subnet;
    std::vector<std::string> refused;  // member node keys
    std::size_t members = 0;           // the members this node can see
  };
  std::variant<Machine, SubnetGroup> v;
};
std::string fork_without_discover_text(const RefusedSubject& who, std::string_view endpoint);
std::optional<RefusedSubject> fork_lacks_discover(const store::AccessStore& access, std::string_view endpoint,
                                                  const store::AccessRule& rule);

// True when the calling process belongs to no endpoint whose perch type reads: a
// person at a plain shell.
bool is_engine_room_caller();

// "<subject>[ (human|agent callers only)] may [NOT ]reach <surfaces>".
std::string print_reach_lines(const store::AccessRule& rule);
// A removal's outcome line: the rule no longer stands, and what holds now.
std::string removal_line(const store::AccessRule& rule, const std::optional<std::string>& endpoint);

struct GrantEffect {
  enum class Kind { NotAsked, ChangesSomething, ChangesNothing, Unevaluated } kind = Kind::NotAsked;
  std::string subject;  // the subject description
  std::string reason;   // Unevaluated
};
std::string grant_effect_notice(const GrantEffect& effect, std::string_view scope);

enum class EngineRoomDisclosure { NoNotice, WhitelistEmpty, WhitelistLacksNode, PostureWithholds };
std::vector<std::string> engine_room_whitelist(const std::optional<store::EngineRoom>& record);
EngineRoomDisclosure engine_room_disclosure(const store::AccessRule& rule, const std::vector<std::string>& whitelist,
                                            bool offline);
std::string engine_room_conjunction_notice(EngineRoomDisclosure verdict, const store::AccessRule& rule,
                                           bool offline);

// One edit, as the access verbs pass it.
struct AccessEdit {
  std::optional<std::string> endpoint;  // none: the node tier
  bool engine_room_caller = false;
  bool remove = false;
  bool refusing = false;
  std::optional<std::string> surfaces;
  std::optional<std::string> subject_endpoint;
  std::optional<std::string> subject_node;
  std::optional<std::string> any_of;
  std::optional<std::string> origin;
  bool admit_node = false;
  bool node_form = false;
};
// Writes the rule and prints the outcome, the undo command and the notices; true when
// it failed. Nothing is written when it fails before the save or nothing changes.
bool edit_access_rule(const AccessEdit& edit);

// The edit that the flag form of `endpoint access allow|deny|remove` asks for.
template <class Args>
AccessEdit flag_form_edit(const Args& a, bool remove, bool refusing) {
  AccessEdit edit;
  edit.endpoint = a.endpoint;
  edit.engine_room_caller = is_engine_room_caller();
  edit.remove = remove;
  edit.refusing = refusing;
  edit.surfaces = a.surfaces;
  edit.subject_endpoint = a.subject_endpoint;
  edit.subject_node = a.subject_node;
  edit.any_of = a.any_of;
  edit.origin = a.origin;
  edit.admit_node = a.admit_node;
  return edit;
}

// "ACCESS_DEGRADED: {error}" then "ACCESS_UNCHANGED: nothing was written".
void report_access_degraded(const store::AccessStoreError& error);
void report_access_degraded_text(std::string_view error);
// Prints what a failed locked change of the access store means; always true (failed).
bool report_update_failure(const store::access::UpdateError& e);
// Saves; on failure prints "ACCESS_FAIL: {error}" and returns true.
bool save_access_or_report(const store::AccessStore& access);

// Whether the node may still DISCOVER the endpoint, by this node's roster and subnets.
bool discover_still_allowed(const store::AccessStore& access, std::string_view endpoint, std::string_view node);
// ACCESS_LOCKED, then the discover line when the node can still find the endpoint.
std::vector<std::string> locked_endpoint_lines(std::string_view endpoint, bool discover_still);
std::string discover_unchanged_line(std::string_view endpoint);
// Print a line that may carry back-quoted command hints through the inline markup:
// on standard error as one line, or on standard output with a line feed.
void print_hint_line(std::string_view text);
void print_hint_out(std::string_view text);

// The items joined by `sep`.
std::string join_texts(const std::vector<std::string>& items, std::string_view sep);

// The rows of one subnet's snapshot that are not Offline, in key order.
struct AccessRow {
  std::string endpoint;
  std::string node;
  std::optional<std::string> node_label;
  wire::Instance instance;
};
std::vector<AccessRow> build_access_rows(const wire::RosterSnapshot& snapshot);

}  // namespace qel::cli
