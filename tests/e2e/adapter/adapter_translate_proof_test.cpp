// `adapter translate-proof` against translation binaries written for the occasion: one
// that commits, one that never commits, one that emits nothing, and a manifest
// without the section.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "e2e/adapter/adapter_home.hpp"

namespace {

namespace fs = std::filesystem;

class TranslateProof : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h_.t.made()); }

  // An install dir whose translation binary is `script` (none: no section).
  fs::path install(const std::string& name, const std::string& script) const {
    const fs::path dir = h_.t.root / name;
    fs::create_directories(dir);
    std::string manifest = "[adapter]\nname = \"" + name +
                           "\"\nkind = \"harness\"\nversion = \"1.0\"\nmin_qel_core_version = \"0.1\"\n"
                           "[session.self]\ncommand = \"true\"\n";
    if (!script.empty()) {
      std::ofstream(dir / "tr.sh") << script;
      manifest += "[message-idle-translation-binary]\ncommand = \"/bin/sh {adapter_dir}/tr.sh\"\n";
    }
    std::ofstream(dir / "manifest.toml") << manifest;
    return dir;
  }
  qel::e2e::Ran proof(const fs::path& dir, const std::string& event) const {
    return h_.qel({"adapter", "translate-proof", "probe", "--dir", dir.string(), "--event", event});
  }

  qel::e2e::AdapterHome h_{"qel-trp"};
};

TEST_F(TranslateProof, CommitNoCommitEmptyAndNoSection) {
  // Echoes the event's text back, then enter and a commit.
  auto ok = proof(install("ok", R"(while IFS= read -r line; do
  case "$line" in
    *'"type":"event"'*) printf '{"text":"got it"}\n{"key":"enter"}\n{"key":"nosuchkey"}\n{"delay_ms":5}\n{"commit":true}\n';;
  esac
done
)"),
                  "<EVENT>{id} {session_id}</EVENT>");
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "=== translate-proof: probe ===\nemitted 5 command(s), commit: yes\n\n--- emitted keystroke commands ---\n"
            "  text  \"got it\"\n  key   enter -> [0d]\n  key   nosuchkey -> (unmapped — skipped at apply)\n"
            "  delay 5ms\n  commit true\n");
  EXPECT_NE(ok.err.find("TRANSLATE_PROOF_OK:probe"), std::string::npos) << ok.err;

  // A false commit is listed but does not end the collection; the output ends.
  auto open = proof(install("open", R"(read -r init; read -r event; printf '{"text":"x"}\n{"commit":false}\n')"), "e");
  EXPECT_EQ(open.code, 1);
  EXPECT_NE(open.out.find("emitted 2 command(s), commit: no"), std::string::npos) << open.out;
  EXPECT_NE(open.err.find("TRANSLATE_PROOF_NO_COMMIT:probe: binary emitted 2 command(s) but never a terminating "
                          "{commit} — the broker would hit the commit deadline and FAULT"),
            std::string::npos)
      << open.err;

  // Reads both lines first: a binary gone before the event is written is a feed failure instead.
  auto empty = proof(install("empty", "read -r init; read -r event; exit 0\n"), "e");
  EXPECT_EQ(empty.code, 1);
  EXPECT_NE(empty.err.find("TRANSLATE_PROOF_EMPTY:probe: binary emitted no keystroke commands (a silent-empty "
                           "translation)"),
            std::string::npos)
      << empty.err;

  auto none = proof(install("none", ""), "e");
  EXPECT_EQ(none.code, 2);
  EXPECT_NE(none.err.find("TRANSLATE_PROOF_NO_SECTION:probe: adapter declares no [message-idle-translation-binary]"),
            std::string::npos)
      << none.err;

  auto missing = h_.qel({"adapter", "translate-proof", "nosuch", "--event", "e"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("TRANSLATE_PROOF_FAIL:nosuch: "), std::string::npos) << missing.err;
}

}  // namespace
