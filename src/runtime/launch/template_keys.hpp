// Substitution keys of command templates and the placeholder scan.
//
// A placeholder starts at a '{' and ends at the first '}' after it; the text between
// them is the key, taken exactly (it may be empty and may itself hold '{'). There is
// no escape for a literal brace; a '}' that no '{' opened is plain text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel::runtime {

// The thirteen keys the runtime can fill for every role.
bool is_known_key(std::string_view key);

// A key fillable for a role: a known key, or, for the role "notif", one of
// notif_id, notif_from, notif_subnet and notif_body. Exact comparison.
bool is_fillable_key(std::string_view role, std::string_view key);

// A key fillable where no role applies (an environment value): the known keys only.
bool is_fillable_env_key(std::string_view key);

// The placeholder keys of a template in order, duplicates kept; the scan stops at a
// '{' that has no '}' after it, keeping what it found before.
std::vector<std::string> template_placeholders(std::string_view tmpl);

// Whether the scan meets a '{' with no '}' anywhere after it.
bool has_unterminated_placeholder(std::string_view tmpl);
inline bool has_unterminated_brace(std::string_view tmpl) { return has_unterminated_placeholder(tmpl); }

}  // namespace qel::runtime
