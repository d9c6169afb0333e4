// Reading the manifest from a TOML value tree: forms, defaults, refusals and their
// key paths.
// GCC 12 reports values moved out of initializer lists as maybe-uninitialized.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <string>

#include "runtime/manifest/manifest_toml.hpp"
#include "runtime/toml/toml_tree.hpp"

namespace {

using namespace qel::runtime;
using manifest_toml::ReadPath;
using toml_tree::Value;

// Holds the required adapter fields and nothing more, and leaves kind to its default. It ends
// while [adapter] is still the open table, so whatever is appended belongs to that table until
// another table line follows.
constexpr const char* kAdapter =
    "[adapter]\nname = \"demo\"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n";

// Turns a text into a value tree. A text that does not parse is recorded as a test failure, and a
// default value is returned so that the caller can run to its end without touching an absent
// result.
Value tree(const std::string& text) {
  auto t = toml_tree::parse(text);
  EXPECT_TRUE(t.has_value()) << text << "\n" << (t ? "" : t.error().message);
  return t ? Value(std::move(*t)) : Value();
}

// Parsing and reading are separate steps: the text always becomes a tree first, and the path then
// decides the order in which entries are visited and which refusal texts are used. ValueTree is
// the default because the larger part of the tests is about it.
manifest_toml::ReadResult<manifest::Manifest> read(const std::string& text, ReadPath p = ReadPath::ValueTree) {
  return manifest_toml::read_manifest(tree(text), p);
}

std::string error_text(const std::string& text, ReadPath p = ReadPath::ValueTree) {
  auto m = read(text, p);
  // A text that reads without error gives this marker instead of an empty string. A refusal that
  // no longer happens then shows up as a plain text mismatch, and error() is not touched on a
  // successful result.
  if (m) return "<read ok>";
  return m.error().text();
}

// One row of the refusal table. The label is used only in the failure output, while the other two
// members are the input and the expected output.
struct Refusal {
  const char* what;
  // The complete input, already joined with the adapter header where the row needs one, so what is
  // printed on failure is exactly what was parsed.
  std::string toml;
  std::string error;  // the whole shown text
};

// The parameter is a whole row, so each row runs as a test of its own and one mismatch does not
// hide the rows after it.
class ValueTreeRefusal : public ::testing::TestWithParam<Refusal> {};

// The full text is compared, including the key path line and the closing line feed. An error at
// the root has no path line: an empty text gives only "missing field `adapter`". An error inside a
// list names the list without an index, so a bad third hint is reported in `hints`.
TEST_P(ValueTreeRefusal, GivesTheExactText) {
  const Refusal& c = GetParam();
  EXPECT_EQ(error_text(c.toml), c.error) << c.what << "\n" << c.toml;
}

// Keys and tables after the [adapter] table.
std::string with_adapter(const std::string& rest) { return std::string(kAdapter) + rest; }
// Top-level keys before the [adapter] table.
std::string top(const std::string& rest) { return rest + kAdapter; }

// Entries are read in byte order of their keys, and missing fields are looked for only after the
// present ones are read. So kind = 'Shell' without a name reports the bad variant, not the missing
// name. In the array form, a short array fails at the first position that has no default: adapter
// = ["n"] takes the default for kind at position 1 and stops at version, hence "invalid length 2".
// For the same reason an empty digest array reports length 1, since its strategy has a default.
const Refusal kRefusals[] = {
    // Root.
    {"empty root", "", "missing field `adapter`\n"},
    {"capitalised table is another key", "[Adapter]\nname='a'\nversion='1'\nmin_qel_core_version='0'\n",
     "missing field `adapter`\n"},
    {"first key in byte order wins", "adapter = 5\nshell = 5\n",
     "invalid type: integer `5`, expected struct Adapter\nin `adapter`\n"},
    {"adapter as string", "adapter = \"x\"\n", "invalid type: string \"x\", expected struct Adapter\nin `adapter`\n"},
    {"float shows a point", "adapter = 3.0\n", "invalid type: floating point `3.0`, expected struct Adapter\nin `adapter`\n"},
    {"float without exponent", "adapter = 1e3\n",
     "invalid type: floating point `1000.0`, expected struct Adapter\nin `adapter`\n"},
    {"empty adapter array", "adapter = []\n",
     "invalid length 0, expected struct Adapter with 9 elements\nin `adapter`\n"},
    {"one-element adapter array skips the defaulted kind", "adapter = [\"n\"]\n",
     "invalid length 2, expected struct Adapter with 9 elements\nin `adapter`\n"},
    {"three-element adapter array", "adapter = [\"n\", \"harness\", \"1\"]\n",
     "invalid length 3, expected struct Adapter with 9 elements\nin `adapter`\n"},
    {"adapter array too long",
     "adapter = [\"n\", \"harness\", \"1\", \"0\", [], \"s\", \"w\", \"d\", [], \"extra\"]\n",
     "invalid length 10, expected fewer elements in array\nin `adapter`\n"},
    // Adapter.
    {"key case counts", "[adapter]\nName = 'a'\nversion = '1'\nmin_qel_core_version = '0'\n",
     "missing field `name`\nin `adapter`\n"},
    {"first missing in field order", "[adapter]\nmin_qel_core_version = '0'\n", "missing field `name`\nin `adapter`\n"},
    {"missing version", "[adapter]\nname = 'a'\nmin_qel_core_version = '0'\n", "missing field `version`\nin `adapter`\n"},
    {"wrong value before missing key", "[adapter]\nkind = 'Shell'\n",
     "unknown variant `Shell`, expected `harness` or `shell`\nin `adapter.kind`\n"},
    {"byte order between two wrong values", "[adapter]\nversion = 2\ndocs_dir = 1\n",
     "invalid type: integer `1`, expected a string\nin `adapter.docs_dir`\n"},
    {"version as integer with name absent", "[adapter]\nversion = 1\n",
     "invalid type: integer `1`, expected a string\nin `adapter.version`\n"},
    {"host_binaries as string", with_adapter("host_binaries = 'coder'\n"),
     "invalid type: string \"coder\", expected a sequence\nin `adapter.host_binaries`\n"},
    {"string escapes in found part", with_adapter("hostable_types = \"a\\\"b\\\\c\\tq\"\n"),
     "invalid type: string \"a\\\"b\\\\c\\tq\", expected a sequence\nin `adapter.hostable_types`\n"},
    // Enum forms.
    {"enum of another kind", with_adapter("kind = 1\n"),
     "invalid type: unit variant, expected string only\nin `adapter.kind`\n"},
    {"enum as boolean", with_adapter("kind = true\n"),
     "invalid type: unit variant, expected string only\nin `adapter.kind`\n"},
    {"enum as array", with_adapter("kind = ['shell']\n"),
     "invalid type: unit variant, expected string only\nin `adapter.kind`\n"},
    {"enum table without entry", with_adapter("kind = {}\n"),
     "wanted exactly 1 element, found 0 elements\nin `adapter.kind`\n"},
    {"enum table with two names", with_adapter("kind = { shell = {}, harness = {} }\n"),
     "wanted exactly 1 element, more than 1 element\nin `adapter.kind`\n"},
    {"enum entry value integer", with_adapter("kind = { shell = 1 }\n"),
     "expected table, found integer\nin `adapter.kind`\n"},
    {"enum entry value boolean", with_adapter("kind = { shell = true }\n"),
     "expected table, found boolean\nin `adapter.kind`\n"},
    {"enum entry value datetime", with_adapter("kind = { shell = 1979-05-27 }\n"),
     "expected table, found datetime\nin `adapter.kind`\n"},
    {"enum entry value non-empty table", with_adapter("kind = { shell = { a = 1 } }\n"),
     "expected empty table\nin `adapter.kind`\n"},
    {"enum entry value non-empty array", with_adapter("kind = { shell = [1] }\n"),
     "expected empty array\nin `adapter.kind`\n"},
    {"enum entry name checked before its value", with_adapter("kind = { nope = 1 }\n"),
     "unknown variant `nope`, expected `harness` or `shell`\nin `adapter.kind`\n"},
    {"empty variant name", with_adapter("kind = ''\n"), "unknown variant ``, expected `harness` or `shell`\nin `adapter.kind`\n"},
    {"blank around a name", with_adapter("kind = ' shell'\n"),
     "unknown variant ` shell`, expected `harness` or `shell`\nin `adapter.kind`\n"},
    // message-idle-translation-binary.
    {"translation command integer", with_adapter("[message-idle-translation-binary]\ncommand = 5\n"),
     "invalid type: integer `5`, expected a string\nin `message-idle-translation-binary.command`\n"},
    {"translation array too long", top("message-idle-translation-binary = ['a', 'b', 'c']\n"),
     "invalid length 3, expected fewer elements in array\nin `message-idle-translation-binary`\n"},
    {"translation as string", top("message-idle-translation-binary = 'x'\n"),
     "invalid type: string \"x\", expected struct IdleTranslationBinary\nin `message-idle-translation-binary`\n"},
    // Shell.
    {"a wrong value before the missing spawn", with_adapter("[shell]\ncan_shutdown = 'x'\n"),
     "invalid type: string \"x\", expected a boolean\nin `shell.can_shutdown`\n"},
    {"misspelt keys skipped", with_adapter("[shell]\nSpawn = 'a'\nclose-timeout-ms = 5\n"),
     "missing field `spawn`\nin `shell`\n"},
    {"empty shell array", top("shell = []\n"), "invalid length 0, expected struct Shell with 16 elements\nin `shell`\n"},
    {"shell as string", top("shell = 'x'\n"), "invalid type: string \"x\", expected struct Shell\nin `shell`\n"},
    {"negative close timeout", with_adapter("[shell]\nspawn = 's'\nclose_timeout_ms = -1\n"),
     "invalid value: integer `-1`, expected u64\nin `shell.close_timeout_ms`\n"},
    {"float close timeout", with_adapter("[shell]\nspawn = 's'\nclose_timeout_ms = 1.5\n"),
     "invalid type: floating point `1.5`, expected u64\nin `shell.close_timeout_ms`\n"},
    {"cap above u32", with_adapter("[shell]\nspawn = 's'\nmax_instances_per_owner = 4294967296\n"),
     "invalid value: integer `4294967296`, expected u32\nin `shell.max_instances_per_owner`\n"},
    {"negative cap", with_adapter("[shell]\nspawn = 's'\nmax_instances_per_owner = -1\n"),
     "invalid value: integer `-1`, expected u32\nin `shell.max_instances_per_owner`\n"},
    {"capabilities as array", with_adapter("[shell]\nspawn = 's'\ncapabilities = []\n"),
     "invalid type: sequence, expected a map\nin `shell.capabilities`\n"},
    {"sensory types as string", with_adapter("[shell]\nspawn = 's'\n[shell.sensory]\ntypes = 'x'\n"),
     "invalid type: string \"x\", expected a sequence\nin `shell.sensory.types`\n"},
    {"drive types with a number", with_adapter("[shell]\nspawn = 's'\n[shell.drive]\ntypes = [1]\n"),
     "invalid type: integer `1`, expected a string\nin `shell.drive.types`\n"},
    {"capability approval name", with_adapter("[shell]\nspawn = 's'\n[shell.capabilities.op]\nrequire_approval = 'Always'\n"),
     "unknown variant `Always`, expected one of `none`, `remembered`, `always`\n"
     "in `shell.capabilities.op.require_approval`\n"},
    {"broadcast with underscore", with_adapter("[shell]\nspawn = 's'\nbroadcast = 'same_node'\n"),
     "unknown variant `same_node`, expected one of `subnet`, `same-node`, `none`\nin `shell.broadcast`\n"},
    {"over cap name", with_adapter("[shell]\nspawn = 's'\nover_cap = 'deny'\n"),
     "unknown variant `deny`, expected `reject` or `approve`\nin `shell.over_cap`\n"},
    {"over cap in capitals", with_adapter("[shell]\nspawn = 's'\nover_cap = 'REJECT'\n"),
     "unknown variant `REJECT`, expected `reject` or `approve`\nin `shell.over_cap`\n"},
    {"drive as boolean", with_adapter("[shell]\nspawn = 's'\ndrive = true\n"),
     "invalid type: boolean `true`, expected struct Drive\nin `shell.drive`\n"},
    {"drive array too long", with_adapter("[shell]\nspawn = 's'\ndrive = [[], []]\n"),
     "invalid length 2, expected fewer elements in array\nin `shell.drive`\n"},
    {"tunnel enable as string", with_adapter("[shell]\nspawn = 's'\n[shell.tunnel]\nenable = 'yes'\n"),
     "invalid type: string \"yes\", expected a boolean\nin `shell.tunnel.enable`\n"},
    {"tunnel array too long", with_adapter("[shell]\nspawn = 's'\ntunnel = [true, 'x', 1]\n"),
     "invalid length 3, expected fewer elements in array\nin `shell.tunnel`\n"},
    // Session.
    {"role without command", with_adapter("[session.resume]\ncwd = 'x'\n"), "missing field `command`\nin `session.resume`\n"},
    {"byte order inside session", with_adapter("[session]\ncommune_dir = 1\n[session.notif]\ncwd = 'x'\n"),
     "invalid type: integer `1`, expected a string\nin `session.commune_dir`\n"},
    {"role as string", with_adapter("[session]\nself = 'x'\n"),
     "invalid type: string \"x\", expected struct SessionRole\nin `session.self`\n"},
    {"role as empty array", with_adapter("[session]\nself = []\n"),
     "invalid length 0, expected struct SessionRole with 7 elements\nin `session.self`\n"},
    {"role array too long", with_adapter("[session]\nself = ['c', 'w', 'g', false, [], [], 1, 'x']\n"),
     "invalid length 8, expected fewer elements in array\nin `session.self`\n"},
    {"negative budget", with_adapter("[session.self]\ncommand = 'c'\ninvocation_budget_secs = -1\n"),
     "invalid value: integer `-1`, expected u64\nin `session.self.invocation_budget_secs`\n"},
    {"float budget", with_adapter("[session.self]\ncommand = 'c'\ninvocation_budget_secs = 1.5\n"),
     "invalid type: floating point `1.5`, expected u64\nin `session.self.invocation_budget_secs`\n"},
    {"detach as string", with_adapter("[session.self]\ncommand = 'c'\ndetach = 'true'\n"),
     "invalid type: string \"true\", expected a boolean\nin `session.self.detach`\n"},
    {"keys with a number", with_adapter("[session.self]\ncommand = 'c'\nkeys = ['id', 1]\n"),
     "invalid type: integer `1`, expected a string\nin `session.self.keys`\n"},
    {"capital Command is unknown", with_adapter("[session.self]\nCommand = 'c'\n"),
     "missing field `command`\nin `session.self`\n"},
    {"cwd before detach", with_adapter("[session.self]\ncommand = 'c'\ncwd = 5\ndetach = 'x'\n"),
     "invalid type: integer `5`, expected a string\nin `session.self.cwd`\n"},
    // Env and identity.
    {"env without direction", with_adapter("[env.FOO]\nvalue = 'x'\n"), "missing field `direction`\nin `env.FOO`\n"},
    {"env as array", top("env = []\n"), "invalid type: sequence, expected a map\nin `env`\n"},
    {"env direction name", with_adapter("[env.FOO]\ndirection = 'write'\n"),
     "unknown variant `write`, expected `inject` or `read`\nin `env.FOO.direction`\n"},
    {"identity source table empty", with_adapter("[identity]\nsession_id_source = {}\n"),
     "wanted exactly 1 element, found 0 elements\nin `identity.session_id_source`\n"},
    {"identity source integer", with_adapter("[identity]\nsession_id_source = 3\n"),
     "invalid type: unit variant, expected string only\nin `identity.session_id_source`\n"},
    {"identity empty array", top("identity = []\n"),
     "invalid length 0, expected struct Identity with 2 elements\nin `identity`\n"},
    // Io, service, hooks, history.
    {"service one element", top("service = ['c']\n"),
     "invalid length 1, expected struct Service with 3 elements\nin `service`\n"},
    {"service missing both", with_adapter("[service]\n"), "missing field `command`\nin `service`\n"},
    {"service missing start", with_adapter("[service]\ncommand = 'c'\n"), "missing field `start`\nin `service`\n"},
    {"service start name", with_adapter("[service]\ncommand = 'c'\nstart = 'Boot'\n"),
     "unknown variant `Boot`, expected `boot` or `bind`\nin `service.start`\n"},
    {"service start as array", with_adapter("[service]\ncommand = 'c'\nstart = ['boot']\n"),
     "invalid type: unit variant, expected string only\nin `service.start`\n"},
    {"negative grace", with_adapter("[service]\ncommand = 'c'\nstart = 'boot'\nstop_grace_ms = -1\n"),
     "invalid value: integer `-1`, expected u64\nin `service.stop_grace_ms`\n"},
    {"hook array too long", with_adapter("[hooks]\nStop = ['f', [], false, 'x']\n"),
     "invalid length 4, expected fewer elements in array\nin `hooks.Stop`\n"},
    {"hook empty array", with_adapter("[hooks]\nStop = []\n"),
     "invalid length 0, expected struct Hook with 3 elements\nin `hooks.Stop`\n"},
    {"can_inject before fires", with_adapter("[hooks.Stop]\nfires = 1\ncan_inject = 'x'\n"),
     "invalid type: string \"x\", expected a boolean\nin `hooks.Stop.can_inject`\n"},
    {"hooks byte order", with_adapter("[hooks.zeta]\nreads = []\n[hooks.alpha]\nreads = []\n"),
     "missing field `fires`\nin `hooks.alpha`\n"},
    {"hooks as array", top("hooks = []\n"), "invalid type: sequence, expected a map\nin `hooks`\n"},
    {"history without strategy", with_adapter("[history]\nfetcher = 'f'\n"), "missing field `strategy`\nin `history`\n"},
    {"history as string", top("history = 'x'\n"), "invalid type: string \"x\", expected struct History\nin `history`\n"},
    {"history empty array", top("history = []\n"),
     "invalid length 0, expected struct History with 4 elements\nin `history`\n"},
    {"compliance as string", with_adapter("[io]\ncompliance = 'yes'\n"),
     "invalid type: string \"yes\", expected a boolean\nin `io.compliance`\n"},
    // Digest.
    {"digest without extractor", with_adapter("[digest]\nstrategy = 'fetcher'\n"), "missing field `extractor`\nin `digest`\n"},
    {"digest strategy name", with_adapter("[digest]\nextractor = 'x'\nstrategy = 'Fetcher'\n"),
     "unknown variant `Fetcher`, expected `locate_normalize` or `fetcher`\nin `digest.strategy`\n"},
    {"negative window", with_adapter("[digest]\nextractor = 'x'\nwindow_turns = -1\n"),
     "invalid value: integer `-1`, expected usize\nin `digest.window_turns`\n"},
    {"digest one element", top("digest = ['fetcher']\n"),
     "invalid length 1, expected struct Digest with 6 elements\nin `digest`\n"},
    {"digest empty array", top("digest = []\n"),
     "invalid length 1, expected struct Digest with 6 elements\nin `digest`\n"},
    {"digest array too long", top("digest = ['fetcher', 'x', 's', 1, 2, true, 'extra']\n"),
     "invalid length 7, expected fewer elements in array\nin `digest`\n"},
    {"digest as string", top("digest = 'x'\n"), "invalid type: string \"x\", expected struct Digest\nin `digest`\n"},
    // Hints.
    {"third hint without text", with_adapter("[[hints]]\ntext = 'a'\n[[hints]]\ntext = 'b'\n[[hints]]\nkeywords = []\n"),
     "missing field `text`\nin `hints`\n"},
    {"second bad hint wins", with_adapter("[[hints]]\ntext = 'a'\n[[hints]]\nregex = 1\ntext = 'b'\n[[hints]]\nkeywords = []\n"),
     "invalid type: integer `1`, expected a boolean\nin `hints.regex`\n"},
    {"hints as table", with_adapter("[hints]\ntext = 'a'\n"), "invalid type: map, expected a sequence\nin `hints`\n"},
    {"hint one element", top("hints = [[['k']]]\n"),
     "invalid length 1, expected struct Hint with 3 elements\nin `hints`\n"},
    // Inject and now-signal.
    {"activity as a string", with_adapter("[inject]\nactivity = 'pty'\n"),
     "invalid type: string \"pty\", expected a sequence\nin `inject.activity`\n"},
    {"idle method name", with_adapter("[inject]\nidle = ['tty']\n"),
     "unknown variant `tty`, expected one of `pty`, `hook`, `relay`, `http`\nin `inject.idle`\n"},
    {"inject array too long", top("inject = [[], [], []]\n"),
     "invalid length 3, expected fewer elements in array\nin `inject`\n"},
    {"negative max lines", with_adapter("[io.now_signal]\nmax_lines = -1\n"),
     "invalid value: integer `-1`, expected usize\nin `io.now_signal.max_lines`\n"},
    {"float max lines", with_adapter("[io.now_signal]\nmax_lines = 10.0\n"),
     "invalid type: floating point `10.0`, expected usize\nin `io.now_signal.max_lines`\n"},
    {"now signal as string", with_adapter("[io]\nnow_signal = 'x'\n"),
     "invalid type: string \"x\", expected struct NowSignalSpec\nin `io.now_signal`\n"},
    // Update.
    {"update without avenue", with_adapter("[update]\ntransport = 'gh'\n"), "missing field `avenue`\nin `update`\n"},
    {"bad transport before missing avenue", with_adapter("[update]\ntransport = 'ftp'\n"),
     "unknown variant `ftp`, expected one of `https`, `gh`, `auto`\nin `update.transport`\n"},
    {"avenue sorts before transport", with_adapter("[update]\navenue = 'x'\ntransport = 'ftp'\n"),
     "unknown variant `x`, expected one of `delegated`, `file_pull`, `gh_release`\nin `update.avenue`\n"},
    {"update as string", top("update = 'x'\n"), "invalid type: string \"x\", expected struct Update\nin `update`\n"},
    {"update empty array", top("update = []\n"),
     "invalid length 0, expected struct Update with 11 elements\nin `update`\n"},
    {"post without command", with_adapter("[update]\navenue = 'delegated'\n[update.post]\nself_verifies = true\n"),
     "missing field `command`\nin `update.post`\n"},
    {"post empty array", with_adapter("[update]\navenue = 'delegated'\npost = []\n"),
     "invalid length 0, expected struct UpdatePost with 2 elements\nin `update.post`\n"},
    {"self_verifies as string", with_adapter("[update]\navenue = 'delegated'\nself_verifies = 'no'\n"),
     "invalid type: string \"no\", expected a boolean\nin `update.self_verifies`\n"},
    // Profiles and strings.
    {"profiles as array", top("profiles = []\n"), "invalid type: sequence, expected a map\nin `profiles`\n"},
    {"strings as string", top("strings = 'x'\n"), "invalid type: string \"x\", expected a map\nin `strings`\n"},
    {"datetime marker with a second entry",
     with_adapter("[strings.k]\n'$__toml_private_datetime' = '2024-01-01'\nz = 1\n"),
     "invalid length 2, expected fewer elements in map\nin `strings.k`\n"},
    {"datetime marker of another kind", with_adapter("[strings.k]\n'$__toml_private_datetime' = 5\n"),
     "invalid type: integer `5`, expected string containing a datetime\nin `strings.k.$__toml_private_datetime`\n"},
    {"datetime marker that is no datetime", with_adapter("[profiles.p]\n'$__toml_private_datetime' = 'soon'\n"),
     "invalid datetime\nin `profiles.p.$__toml_private_datetime`\n"},
};

// ValuesIn takes the whole array, so a new row becomes a test without any further registration.
INSTANTIATE_TEST_SUITE_P(Cases, ValueTreeRefusal, ::testing::ValuesIn(kRefusals));

// With only the header present, each other part of the manifest must take its empty or default
// state. This fixes which parts are optional and which are plain members that merely start empty.
TEST(ValueTreeRead, HeaderOnlyTakesEveryDefault) {
  auto m = read(kAdapter);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->adapter.name, "demo");
  // The header does not mention kind, so this is the default. It agrees with the default stated
  // for Adapter.kind in the schema.
  EXPECT_EQ(m->adapter.kind, manifest::AdapterKind::Harness);
  EXPECT_TRUE(m->adapter.hostable_types.empty());
  EXPECT_TRUE(m->adapter.host_binaries.empty());
  EXPECT_FALSE(m->adapter.shortcut_basename || m->adapter.web_short_path || m->adapter.docs_dir);
  EXPECT_TRUE(m->hooks.empty() && m->env.empty() && m->profiles.empty() && m->strings.empty() && m->hints.empty());
  // The session is a plain member, not an optional one, so its absence shows as empty() and not as
  // a missing value like the tables below.
  EXPECT_TRUE(m->session.empty());
  EXPECT_FALSE(m->history || m->digest || m->inject || m->io || m->message_idle_translation_binary ||
               m->service || m->identity || m->update || m->shell);
}

// Unknown keys are dropped before their values are looked at, so a wrong type under such a key
// cannot cause a refusal. Near misses count as unknown: signing-key is not signing_key, maxlines
// is not max_lines, and Self is not self.
TEST(ValueTreeRead, UnknownKeysAreSkippedWhateverTheyHold) {
  // The text follows the header, so extra, message_idle_translation_binary and shel are keys of
  // [adapter] here and not top-level keys.
  auto m = read(with_adapter(
      "extra = { deep = { deeper = [1, 'x', { y = true }] } }\nmessage_idle_translation_binary = 5\nshel = 5\n"
      "[adapter.nested]\nq = 1\n[session]\nself_ = 5\nSelf = 'x'\nshutdown = { command = 1 }\n"
      "[update]\navenue = 'delegated'\nsigning-key = 'k'\n[[update.other]]\nx = 1\n"
      "[io.now_signal]\nmaxlines = 'x'\n[inject]\nidl = 5\n"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_FALSE(m->message_idle_translation_binary);
  EXPECT_FALSE(m->shell);
  // The [session] table is present but holds no known key, and that still counts as an empty
  // session.
  EXPECT_TRUE(m->session.empty());
  ASSERT_TRUE(m->update);
  EXPECT_FALSE(m->update->signing_key);
  // The table itself is known and is therefore created, even though the only key in it is skipped.
  // Checking both levels first keeps the next access valid.
  ASSERT_TRUE(m->io && m->io->now_signal);
  EXPECT_FALSE(m->io->now_signal->max_lines);
}

// A variant can be written as its name, or as a table with that name as the only key and an empty
// table or empty array as the value. The loop reads one variant in each of these forms and expects
// the same result.
TEST(ValueTreeRead, EnumFormsGiveTheSameValue) {
  for (const char* form : {"'shell'", "{ shell = {} }", "{ shell = [] }"}) {
    // The kind line comes right after the header so that it lands in [adapter]; the [shell] table
    // has to follow it, since a table line ends the adapter's keys.
    auto m = read(with_adapter(std::string("kind = ") + form + "\n[shell]\nspawn = 's'\n"));
    ASSERT_TRUE(m) << form << ": " << m.error().text();
    EXPECT_EQ(m->adapter.kind, manifest::AdapterKind::Shell) << form;
  }
  // The forms may be mixed within one list. The inject methods combine plain names with a table
  // form, and they name pty twice.
  auto m = read(with_adapter("[shell]\nspawn = 's'\nrequire_approval = { always = [] }\nbroadcast = 'same-node'\n"
                             "command_receipt = 'http'\n[inject]\nidle = ['http', { hook = {} }, 'pty', 'pty']\n"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->shell->require_approval, manifest::ShellApproval::Always);
  EXPECT_EQ(m->shell->broadcast, manifest::Broadcast::SameNode);
  EXPECT_EQ(m->shell->command_receipt, manifest::CommandReceipt::Http);
  using IM = manifest::InjectMethod;
  // The list keeps its written order and its repeats; pty appears twice in the result as it does
  // in the text.
  EXPECT_EQ(m->inject->idle, (std::vector<IM>{IM::Http, IM::Hook, IM::Pty, IM::Pty}));
}

// Spawn is the only field a shell needs. The test fixes what the others become when left out, then
// shows that the array form gives the same shell, and then covers boundary values and nested
// tables.
TEST(ValueTreeRead, ShellDefaultsAndForms) {
  auto m = read(with_adapter("[shell]\nspawn = 'run'\n"));
  ASSERT_TRUE(m) << m.error().text();
  // The reference points into m, which stays alive to the end of the test, so s can still serve as
  // the expected value for the array form below.
  const manifest::Shell& s = *m->shell;
  EXPECT_EQ(s.spawn, "run");
  EXPECT_FALSE(s.ephemeral || s.persistent || s.can_shutdown);
  EXPECT_EQ(s.require_approval, manifest::ShellApproval::None);
  EXPECT_EQ(s.over_cap, manifest::OverCap::Reject);
  EXPECT_TRUE(s.capabilities.empty() && s.sensory.types.empty() && s.drive.types.empty());
  // An absent tunnel table gives a default Tunnel and not an unset optional, so it is compared
  // with a default-constructed one.
  EXPECT_EQ(s.tunnel, manifest::Tunnel{});
  // These fields are optional and have no default, so leaving them out can be told apart from
  // setting them, even to zero.
  EXPECT_FALSE(s.broadcast || s.command_receipt || s.pre_close || s.close_timeout_ms || s.wake_command ||
               s.max_instances_per_owner);

  // The first position of a shell array is spawn. The remaining positions fall back to their
  // defaults, which is why a single element is enough while an empty array is refused.
  auto arr = read(top("shell = ['run']\n"));
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(*arr->shell, s);

  // The limits are chosen at the edges: 0 is a real timeout, and 4294967295 is the largest value
  // of 32 bits, while the refusal table shows that one more is rejected. Path is not a field of a
  // capability, so its integer is skipped.
  auto caps = read(with_adapter("[shell]\nspawn = 'r'\nclose_timeout_ms = 0\nmax_instances_per_owner = 4294967295\n"
                                "[shell.capabilities.zeta]\n[shell.capabilities.alpha]\nargs = ['a', 'a']\npath = 1\n"
                                "[shell.sensory]\ntypes = []\n[shell.tunnel]\n"
                                "[shell.drive]\nunknown = 1\n"));
  ASSERT_TRUE(caps) << caps.error().text();
  ASSERT_EQ(caps->shell->capabilities.size(), 2u);
  // Capabilities are ordered by name, not by position in the text: zeta is written first but alpha
  // is the first entry.
  EXPECT_EQ(caps->shell->capabilities.begin()->first, "alpha");
  // Arguments are a list and not a set, so the repeated "a" stays.
  EXPECT_EQ(caps->shell->capabilities.at("alpha").args, (std::vector<std::string>{"a", "a"}));
  // An empty capability table still creates an entry, with each field at its default.
  EXPECT_EQ(caps->shell->capabilities.at("zeta"), manifest::ShellCapability{});
  // Comparing the optional with 0 passes only when it is set, so this also proves that a timeout
  // of zero is not treated as absent.
  EXPECT_EQ(caps->shell->close_timeout_ms, 0u);
  EXPECT_EQ(caps->shell->max_instances_per_owner, 4294967295u);

  // Two levels of brackets are needed for drive: the outer array stands for the table by position,
  // and the inner one is its first field, the list of types. For tunnel, position 0 is enable and
  // position 1 is protocol.
  auto drive = read(with_adapter("[shell]\nspawn = 'r'\ndrive = [['x']]\ntunnel = [true, 'usbip-urb']\n"));
  ASSERT_TRUE(drive) << drive.error().text();
  EXPECT_EQ(drive->shell->drive.types, std::vector<std::string>{"x"});
  EXPECT_TRUE(drive->shell->tunnel.enable);
  EXPECT_EQ(drive->shell->tunnel.protocol, "usbip-urb");
}

// Covers a session written as tables and as an array, and a role in both forms. In the array form
// of the session the first two positions are directories, not roles.
TEST(ValueTreeRead, SessionRolesAndPositionalForms) {
  // TOML lets [session] follow [session.self], because the first line only implied the parent.
  // Both contribute to the same session, so the role and the directory must both be there.
  auto m = read(with_adapter("[session.self]\ncommand = 'go {id}'\n[session]\ncommune_dir = 'c'\n"));
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(m->session.self);
  // Reading keeps the placeholder as written; nothing is put in for {id} at this stage.
  EXPECT_EQ(m->session.self->command, "go {id}");
  EXPECT_FALSE(m->session.self->detach);
  EXPECT_FALSE(m->session.self->cwd || m->session.self->recursion_guard_env || m->session.self->invocation_budget_secs);
  EXPECT_FALSE(m->session.resume || m->session.notif);
  EXPECT_EQ(m->session.commune_dir, "c");

  auto arr = read(top("session = ['a', 'b']\n"));
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(arr->session.commune_dir, "a");
  EXPECT_EQ(arr->session.signoff_dir, "b");
  // No session field is required, so an empty array is accepted and equals an absent session. The
  // same form is refused for a shell or a role, which each have a required field.
  auto empty = read(top("session = []\n"));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->session.empty());

  // The first position of a role is its command, the only field it needs, so one element makes a
  // complete role.
  auto role = read(with_adapter("[session]\nself = ['c']\n"));
  ASSERT_TRUE(role) << role.error().text();
  EXPECT_EQ(role->session.self->command, "c");

  // The date is not quoted, so the tree holds a datetime where a string is wanted. On this path it
  // is read as its text and not refused.
  auto dated = read(with_adapter("[session.self]\ncommand = 'c'\ncwd = 1979-05-27\ninvocation_budget_secs = 0\n"));
  ASSERT_TRUE(dated) << dated.error().text();
  EXPECT_EQ(dated->session.self->cwd, "1979-05-27");
  // A budget of 0 is kept as a set value and is not replaced by an unset one.
  EXPECT_EQ(dated->session.self->invocation_budget_secs, 0u);
}

// Where a string is expected, a datetime value is accepted through its text form. The four update
// fields cover a date alone, a full datetime in UTC, one with an offset and a time alone.
TEST(ValueTreeRead, DatetimesReadAsTheirText) {
  auto m = read(with_adapter(
      "[update]\navenue = 'delegated'\nmessage = 1979-05-27\ncommand = 1979-05-27T07:32:00.500Z\n"
      "uninstall = 1979-05-27T00:32:00.999999-07:00\nasset = 07:32:00\n"
      "[message-idle-translation-binary]\ncommand = 2024-01-01\n"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->update->message, "1979-05-27");
  // The text is produced anew from the parsed value and is not copied from the file, so trailing
  // zeros of the fraction disappear: .500 becomes .5.
  EXPECT_EQ(m->update->command, "1979-05-27T07:32:00.5Z");
  // A fraction without trailing zeros keeps all six digits, and an offset other than zero is
  // written out with its sign.
  EXPECT_EQ(m->update->uninstall, "1979-05-27T00:32:00.999999-07:00");
  EXPECT_EQ(m->update->asset, "07:32:00");
  EXPECT_EQ(m->message_idle_translation_binary->command, "2024-01-01");

  // A text always parses to a table at its root, so a datetime at the root has to be built by
  // hand.
  toml_tree::Datetime dt;
  dt.date = toml_tree::Date{1979, 5, 27};
  dt.time = toml_tree::Time{7, 32, 0, 0};
  // An offset of zero is shown as Z and not as +00:00. Leaving it unset would describe a local
  // datetime, which has no such suffix.
  dt.offset_minutes = 0;
  auto root = manifest_toml::read_manifest(Value(dt));
  ASSERT_FALSE(root);
  // The refusal describes the value as a string, in line with the way datetimes are read on this
  // path, and it has no path line because the error is at the root.
  EXPECT_EQ(root.error().text(), "invalid type: string \"1979-05-27T07:32:00Z\", expected struct Manifest\n");
}

// The root can also be given by position, a form no TOML text can express, so the arrays are put
// together by hand.
TEST(ValueTreeRead, RootPositionalForm) {
  // The adapter is copied out of the tree, because the tree is a temporary that ends with this
  // statement.
  Value adapter = tree(kAdapter).as_table().at("adapter");
  // The adapter is the first position and the only required field, so the other 15 fields can all
  // be left out.
  auto one = manifest_toml::read_manifest(Value(toml_tree::Array{adapter}));
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->adapter.name, "demo");

  auto empty = manifest_toml::read_manifest(Value(toml_tree::Array{}));
  ASSERT_FALSE(empty);
  // The length is 0 because reading fails at position 0, where the adapter has no default to fall
  // back on.
  EXPECT_EQ(empty.error().text(), "invalid length 0, expected struct Manifest with 16 elements\n");

  // adapter, then 15 empty-but-valid values, then one more.
  toml_tree::Array full{adapter,
                        Value(toml_tree::Table{}),  // hooks
                        Value(toml_tree::Array{}),  // session
                        Value(toml_tree::Table{}),  // env
                        Value(toml_tree::Array{"native"}),
                        Value(toml_tree::Array{"fetcher", "x"}),
                        Value(toml_tree::Array{}),
                        Value(toml_tree::Array{}),
                        Value(toml_tree::Array{}),
                        Value(toml_tree::Array{"svc", "bind"}),
                        Value(toml_tree::Array{"post_spawn"}),
                        Value(toml_tree::Array{"delegated"}),
                        Value(toml_tree::Array{"spawn"}),
                        Value(toml_tree::Table{}),
                        Value(toml_tree::Table{}),
                        Value(toml_tree::Array{})};
  // A copy is passed so that the same array can be made one element longer below.
  auto sixteen = manifest_toml::read_manifest(Value(full));
  ASSERT_TRUE(sixteen) << sixteen.error().text();
  // The service stands at the tenth position, after the adapter and eight other values. Finding
  // its start here shows that no earlier position was shifted or skipped.
  EXPECT_EQ(sixteen->service->start, manifest::ServiceStart::Bind);
  // The service array has two of its three elements, so the grace period comes from the default of
  // 30000.
  EXPECT_EQ(sixteen->service->stop_grace_ms, 30000u);
  // The type of the extra value does not matter: the refusal is about the count of 17 and gives no
  // key path.
  full.push_back(Value(1));
  auto seventeen = manifest_toml::read_manifest(Value(full));
  ASSERT_FALSE(seventeen);
  EXPECT_EQ(seventeen.error().text(), "invalid length 17, expected fewer elements in array\n");
}

// Reads the tables that have few fields, first mainly as tables and then as arrays, and checks
// what each leaves at its default.
TEST(ValueTreeRead, SmallerTablesAndTheirArrays) {
  // The text has to go before the header because io = [true] is a top-level key, which must come
  // before the first table line. The header then opens [adapter] itself, so the last table here is
  // closed properly.
  auto m = read(top(
      "io = [true]\n[update]\navenue = 'delegated'\n[history]\nstrategy = 'native'\n"
      "[digest]\nextractor = 'x'\nsprint_collapse = false\n[[hints]]\ntext = 't'\n"
      "[identity]\nsession_id_source = { uuid_inject = [] }\n[hooks.Stop]\nfires = 'api stop'\n[hooks.stop]\nfires = 's'\n"
      "[env.\"A.B\"]\ndirection = 'inject'\n[inject]\n[message-idle-translation-binary]\ncommand = 'c'\npath = 'p'\nfuture = 1\n"));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->io->compliance);
  EXPECT_FALSE(m->io->shortform || m->io->now_signal);
  const manifest::Update& u = *m->update;
  // The transport has a fallback, Auto, while other update fields such as repo and message stay
  // unset.
  EXPECT_EQ(u.transport, manifest::Transport::Auto);
  EXPECT_FALSE(u.self_verifies || u.post || u.command || u.repo || u.message);
  EXPECT_EQ(m->history->strategy, manifest::HistoryStrategy::Native);
  EXPECT_EQ(m->digest->strategy, manifest::DigestStrategy::LocateNormalize);
  // This field is an optional boolean. The comparison passes only if it is set and false, so an
  // explicit false is told apart from a field that was left out.
  EXPECT_EQ(m->digest->sprint_collapse, false);
  EXPECT_FALSE(m->digest->window_turns || m->digest->arg_truncation || m->digest->source);
  EXPECT_TRUE(m->hints[0].keywords.empty());
  EXPECT_FALSE(m->hints[0].regex);
  // The source is written as { uuid_inject = [] }, the table form of an enum, inside another
  // table.
  EXPECT_EQ(m->identity->session_id_source, manifest::SessionIdSource::UuidInject);
  // Hook names are compared with their case, so Stop and stop are two separate hooks.
  EXPECT_EQ(m->hooks.size(), 2u);
  EXPECT_TRUE(m->hooks.at("Stop").reads.empty());
  EXPECT_FALSE(m->hooks.at("Stop").can_inject);
  // The quotes make A.B one key. Without them the dot would open a table B inside A.
  EXPECT_TRUE(m->env.contains("A.B"));
  EXPECT_TRUE(m->inject->activity.empty() && m->inject->idle.empty());
  EXPECT_EQ(m->message_idle_translation_binary->command, "c");
  EXPECT_EQ(m->message_idle_translation_binary->path, "p");

  // Elements follow the field order, also for fields that have a default: the digest starts with
  // its strategy although that may be left out of the table form. A hint needs three levels of
  // brackets here: the list of hints, the one hint, and its keywords.
  auto arrays = read(top("digest = ['fetcher', 'x']\nservice = ['svc.exe', 'bind']\n"
                                  "hints = [[['k'], 't']]\nupdate = ['gh_release', '', 'me/tool']\n"
                                  "message-idle-translation-binary = ['a', 'b']\n"));
  ASSERT_TRUE(arrays) << arrays.error().text();
  EXPECT_EQ(arrays->digest->strategy, manifest::DigestStrategy::Fetcher);
  EXPECT_EQ(arrays->service->command, "svc.exe");
  EXPECT_EQ(arrays->hints[0].keywords, std::vector<std::string>{"k"});
  EXPECT_EQ(arrays->update->avenue, manifest::UpdateAvenue::GhRelease);
  // The empty string fills the command position on the way to repo. It counts as a set, empty
  // command; an array has no way to skip a position in the middle.
  EXPECT_EQ(arrays->update->command, "");
  EXPECT_EQ(arrays->update->repo, "me/tool");
  EXPECT_EQ(arrays->message_idle_translation_binary->path, "b");
}

// The contents of profiles and strings are kept as value trees and are not matched against fields,
// so any nesting and any mix of types has to come through.
TEST(ValueTreeRead, RawValuesKeepTheirShape) {
  // The later [profiles] line adds num to the same table that [profiles.zeta] and
  // [profiles.alpha.session.self] already brought into being.
  auto m = read(with_adapter(
      "[profiles.zeta]\nx = 1\n[profiles.alpha.session.self]\ncommand = 'c'\n[profiles]\nnum = 5\n"
      "[strings]\nb = 'x'\na = { n = [1, 2.5, true, 'q', { deep = {} }] }\nwhen = 1979-05-27\n"
      "[strings.marked]\n'$__toml_private_datetime' = '1979-05-27T07:32:00Z'\n"));
  ASSERT_TRUE(m) << m.error().text();
  // The three entries are zeta, alpha and num. Alpha exists only through its longer table path and
  // still counts as one.
  ASSERT_EQ(m->profiles.size(), 3u);
  EXPECT_EQ(m->profiles.begin()->first, "alpha");
  // A profile need not be a table when it is read: the plain integer is stored as it stands.
  EXPECT_EQ(m->profiles.at("num"), Value(5));
  EXPECT_EQ(m->profiles.at("alpha").as_table().at("session").as_table().at("self").as_table().at("command"), Value("c"));
  EXPECT_EQ(m->strings.begin()->first, "a");
  // An integer, a float, a boolean, a string and a table share one array, and none of them is
  // dropped or converted to a common type.
  EXPECT_EQ(m->strings.at("a").as_table().at("n").as_array().size(), 5u);
  // A plain datetime on this path becomes its text; a marker table becomes a datetime.
  EXPECT_EQ(m->strings.at("when"), Value("1979-05-27"));
  // The kind is checked first and ends the test on a mismatch, since the next line reads the value
  // as a datetime.
  ASSERT_EQ(m->strings.at("marked").kind(), toml_tree::Kind::Datetime);
  EXPECT_EQ(toml_tree::datetime_text(m->strings.at("marked").as_datetime()), "1979-05-27T07:32:00Z");
}

// A tree parsed from a manifest text can be read in the order of the text, with the
// refusal texts of the file reader.
TEST(TextOrderRead, FirstFailingEntryOfTheTextWins) {
  // In byte order adapter comes before shell, but the text has shell first. With an error in both
  // tables, the one reported shows which order was used.
  const std::string shell_first = "[shell]\nspawn = 5\n[adapter]\nname = 5\n";
  EXPECT_EQ(error_text(shell_first, ReadPath::ValueTree), "invalid type: integer `5`, expected a string\nin `adapter.name`\n");
  EXPECT_EQ(error_text(shell_first, ReadPath::Text), "invalid type: integer `5`, expected a string\nin `shell.spawn`\n");

  // The same contrast one level down: zeta is written first, alpha sorts first, and both lack the
  // required fires.
  const std::string hooks = with_adapter("[hooks.zeta]\nreads = []\n[hooks.alpha]\nreads = []\n");
  EXPECT_EQ(error_text(hooks, ReadPath::Text), "missing field `fires`\nin `hooks.zeta`\n");
  EXPECT_EQ(error_text(hooks, ReadPath::ValueTree), "missing field `fires`\nin `hooks.alpha`\n");

  // An implicit parent stands where it was first written.
  const std::string implicit = "[session.self]\ncommand = 3\n[adapter]\nname = 1\n[session]\ncommune_dir = 2\n";
  // The session is first mentioned in [session.self], so the text order visits it before the
  // adapter even though its own [session] line comes last. In byte order the adapter is read first
  // and its name fails.
  EXPECT_EQ(error_text(implicit, ReadPath::Text), "invalid type: integer `3`, expected a string\nin `session.self.command`\n");
  EXPECT_EQ(error_text(implicit, ReadPath::ValueTree), "invalid type: integer `1`, expected a string\nin `adapter.name`\n");
  // Dotted keys follow the same rule: self is written first and is reported first, although
  // commune_dir would come first in byte order.
  const std::string dotted = top("session.self.command = 1\nsession.commune_dir = 2\n");
  EXPECT_EQ(error_text(dotted, ReadPath::Text), "invalid type: integer `1`, expected a string\nin `session.self.command`\n");
}

// The two paths differ in more than order. This covers the differences in refusal texts, in
// surplus array elements and in raw datetimes.
TEST(TextOrderRead, FileReaderForms) {
  // For the same input the value tree path says "invalid type: unit variant, expected string
  // only".
  EXPECT_EQ(error_text(with_adapter("kind = 1\n"), ReadPath::Text), "wanted string or table\nin `adapter.kind`\n");
  EXPECT_EQ(error_text(with_adapter("[service]\ncommand = 'c'\nstart = ['boot']\n"), ReadPath::Text),
            "wanted string or table\nin `service.start`\n");
  // Elements past the last field are not read.
  auto m = read(top("service = ['svc.exe', 'boot', 5000, 'x', 'y']\n"), ReadPath::Text);
  // Five elements are given for a service of three fields and the read succeeds. On the value tree
  // path a surplus element is refused, as with the hook array of four.
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->service->stop_grace_ms, 5000u);
  // Raw datetimes stay datetimes.
  auto raw = read(with_adapter("[strings]\nwhen = 2024-01-01\n"), ReadPath::Text);
  ASSERT_TRUE(raw) << raw.error().text();
  // On the value tree path the same kind of entry ends up as a string, so code that looks at raw
  // values has to expect either kind depending on the path.
  EXPECT_EQ(raw->strings.at("when").kind(), toml_tree::Kind::Datetime);
}

}  // namespace

namespace {

// Goes from value to name and back for one enum. Each name is read once as a plain string and once
// in the table form, so a name that is listed but not accepted by the reader is found.
template <class E>
void every_variant_reads_back() {
  const auto& names = qel::runtime::manifest::EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The cast relies on the enumerators being numbered from 0 without gaps, in the same order as
    // the names; an enum with explicit other values would not fit this loop.
    E e = static_cast<E>(i);
    std::string name(qel::runtime::manifest::enum_name(e));
    auto plain = manifest_toml::read_enum<E>(Value(name));
    // A fatal assertion only leaves this helper. The test that called it goes on with the next
    // enum.
    ASSERT_TRUE(plain) << name;
    EXPECT_EQ(*plain, e);
    toml_tree::Table form;
    // The name is the only key and its value is an empty array, which is what the reader accepts
    // as the table form of a variant.
    form.emplace(name, Value(toml_tree::Array{}));
    // The table form is read with the text path and the plain form above with the default one, so
    // both paths are exercised for each name.
    auto table = manifest_toml::read_enum<E>(Value(form), ReadPath::Text);
    ASSERT_TRUE(table) << name;
    EXPECT_EQ(*table, e);
  }
}

// The list is written by hand, so an enum added to the manifest is covered only once it gets a
// line here.
TEST(EnumValues, EveryVariantOfEveryEnumReadsBack) {
  using namespace qel::runtime::manifest;
  every_variant_reads_back<AdapterKind>();
  every_variant_reads_back<EnvDirection>();
  every_variant_reads_back<HistoryStrategy>();
  every_variant_reads_back<DigestStrategy>();
  every_variant_reads_back<InjectMethod>();
  every_variant_reads_back<ServiceStart>();
  every_variant_reads_back<SessionIdSource>();
  every_variant_reads_back<UpdateAvenue>();
  every_variant_reads_back<Transport>();
  every_variant_reads_back<Broadcast>();
  every_variant_reads_back<CommandReceipt>();
  every_variant_reads_back<ShellApproval>();
  every_variant_reads_back<OverCap>();
  // The same name means different variants in different enums.
  EXPECT_EQ(*manifest_toml::read_enum<CommandReceipt>(Value("http")), CommandReceipt::Http);
  // The name alone does not decide the result: http is looked up among the variants of the enum
  // that is asked for.
  EXPECT_EQ(*manifest_toml::read_enum<InjectMethod>(Value("http")), InjectMethod::Http);
  // The numbers show the difference: fetcher is variant 0 of the history strategies and variant 1
  // of the digest strategies, where locate_normalize comes first. A number taken from one enum
  // must not be used for the other.
  EXPECT_EQ(static_cast<int>(*manifest_toml::read_enum<HistoryStrategy>(Value("fetcher"))), 0);
  EXPECT_EQ(static_cast<int>(*manifest_toml::read_enum<DigestStrategy>(Value("fetcher"))), 1);
}

}  // namespace
