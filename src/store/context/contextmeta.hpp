// The one-line header that opens every context file: who produced the content, when it
// was routed, which node wrote it last, and a version vector with one counter per node
// that has written it. Sync settles clashes with the vectors.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qel::store::contextmeta {

enum class ContextSource { Direct, Llm };

// Sorted by node name in byte order.
using VersionVector = std::map<std::string, std::uint64_t>;

struct ContextHeader {
  ContextSource source = ContextSource::Direct;
  std::uint64_t routed_at_ms = 0;
  std::optional<std::string> node;
  VersionVector vector;
  bool operator==(const ContextHeader&) const = default;
};

enum class VectorOrder { Equal, FirstNewer, SecondNewer, Concurrent };
enum class HeaderPrecedence { SecondNewer, FirstNewer, Neither };

// The header of the text's first line ("\r\n" or "\n"), or none.
std::optional<ContextHeader> parse_header(std::string_view text);
std::optional<ContextHeader> parse_header_line(std::string_view line);
// Malformed items are skipped one by one; a later item of one name replaces an earlier.
VersionVector parse_vector(std::string_view value);
// Nothing is escaped: node texts and names must hold no blanks, "," or "-->".
std::string render_header(const ContextHeader& h);
std::string render_vector(const VersionVector& v);

VersionVector merge_vectors(const VersionVector& a, const VersionVector& b);
void raise_counter(VersionVector& v, const std::string& name, std::uint64_t counter);
// A name the other side lacks counts as newer, even at 0.
VectorOrder compare_vectors(const VersionVector& x, const VersionVector& y);
// The local version's header (none when there is none) against the fetched one's.
HeaderPrecedence precedence(const std::optional<ContextHeader>& first, const ContextHeader& second);

}  // namespace qel::store::contextmeta
