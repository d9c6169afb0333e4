#!/usr/bin/env python3
"""scripts/check-layout on small trees of its own: the tiers come from CMakeLists.txt's
qel_library lines, an include outside them is refused at its line, and README.md must
write them as the build has them."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-layout")

CMAKE = """\
# qel_library(fake DEPS qel_net) in a comment is no library.
qel_library(platform DEPS Threads::Threads)
qel_library(proto DEPS qel_platform nlohmann_json::nlohmann_json)
qel_library(store DEPS qel_proto qel_vendored)
qel_library(wire DEPS qel_proto)
qel_library(net DEPS qel_wire qel_store)
"""

TIERS = """\
```
platform ← proto ← {store, wire} ← net
```
"""

# Every include here is allowed: a library's own headers, one it uses through another,
# an angle-bracket include, one in a comment, and the executable's, which uses them all.
SOURCES = {
    "src/platform/fd.hpp": "#pragma once\n",
    "src/proto/json.hpp": '#pragma once\n#include "platform/fd.hpp"\n// #include "net/host.hpp" once\n',
    "src/store/roster.cpp": '#include "store/roster.hpp"\n#include "proto/json.hpp"\n#include <wire/x.hpp>\n',
    "src/wire/record.hpp": '#pragma once\n/* #include "store/roster.hpp"\n */\n#include "proto/json.hpp"\n',
    "src/net/host.cpp": '#include "net/host.hpp"\n#include "platform/fd.hpp"\n#include "store/roster.hpp"\n'
                        '#include "wire/record.hpp"\n',
    "src/app/wiring.cpp": '#include "net/host.hpp"\n#include "store/roster.hpp"\n',
    "src/main.cpp": '#include "app/wiring.hpp"\n',
}


class CheckLayout(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="check-layout-")
        self.addCleanup(shutil.rmtree, self.root)
        os.makedirs(os.path.join(self.root, "scripts"))
        shutil.copy(SCRIPT, os.path.join(self.root, "scripts", "check-layout"))
        self.write("CMakeLists.txt", CMAKE)
        self.write("README.md", "## Layout\n\n" + TIERS)
        for rel, text in SOURCES.items():
            self.write(rel, text)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def restore(self, rel):
        """The tree as setUp made it, after a case changed `rel` and maybe the build."""
        if rel in SOURCES:
            self.write(rel, SOURCES[rel])
        else:
            os.remove(os.path.join(self.root, rel))
            folder = os.path.dirname(os.path.join(self.root, rel))
            if not os.listdir(folder):
                os.rmdir(folder)
        self.write("CMakeLists.txt", CMAKE)

    def run_check(self):
        r = subprocess.run([sys.executable, os.path.join(self.root, "scripts", "check-layout")],
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout

    def test_a_tree_within_its_tiers_passes(self):
        code, out = self.run_check()
        self.assertEqual(code, 0, out)
        self.assertIn("includes keep to the tiers", out)

    def test_an_include_outside_the_tiers_is_refused_at_its_line(self):
        cases = [
            # (what, file, text, the fault line)
            ("a lower library including an upper one", "src/proto/text.cpp",
             '#include "proto/json.hpp"\n\n#include "net/host.hpp"\n',
             'src/proto/text.cpp:3: proto may not include "net/host.hpp": proto uses only platform '
             "(its qel_library DEPS in CMakeLists.txt, and theirs)"),
            ("a library including one of its own tier", "src/store/seal.cpp",
             '#include "wire/record.hpp"\n',
             'src/store/seal.cpp:1: store may not include "wire/record.hpp": store uses only platform, proto '
             "(its qel_library DEPS in CMakeLists.txt, and theirs)"),
            ("the lowest library including any other", "src/platform/fs.hpp",
             '#pragma once\n  #  include "proto/json.hpp"\n',
             'src/platform/fs.hpp:2: platform may not include "proto/json.hpp": platform uses no other library '
             "(its qel_library DEPS in CMakeLists.txt, and theirs)"),
            ("a library including the executable", "src/net/start.cpp",
             '#include "app/wiring.hpp"\n',
             'src/net/start.cpp:1: net may not include "app/wiring.hpp": net uses only platform, proto, store, '
             "wire (its qel_library DEPS in CMakeLists.txt, and theirs)"),
        ]
        for what, rel, text, fault in cases:
            with self.subTest(what):
                self.write(rel, text)
                code, out = self.run_check()
                self.restore(rel)
                self.assertEqual(code, 1, out)
                self.assertEqual(out.splitlines(), [fault])

    def test_the_tiers_follow_the_build_and_the_readme_must_say_them_so(self):
        # store may now use wire: the include passes, and the README's list is stale.
        wire = "qel_library(wire DEPS qel_proto)\n"
        self.write("CMakeLists.txt", CMAKE.replace(wire, "").replace("qel_library(store DEPS qel_proto",
                                                                      wire + "qel_library(store DEPS qel_wire"))
        self.write("src/store/seal.cpp", '#include "wire/record.hpp"\n')
        code, out = self.run_check()
        self.assertEqual(code, 1, out)
        self.assertEqual(out, textwrap.dedent("""\
            README.md: its tiers are not the build's; as CMakeLists.txt has them:
            ```
            platform ← proto ← wire ← store ← net
            ```
            """))
        self.write("README.md", "## Layout\n\n```\nplatform ← proto ← wire ← store ← net\n```\n")
        code, out = self.run_check()
        self.assertEqual(code, 0, out)

    def test_a_tier_the_build_would_not_link_is_refused(self):
        cases = [
            ("a folder no qel_library line names", "src/extra/thing.cpp", '#include "platform/fd.hpp"\n', CMAKE,
             "src/extra/: no qel_library line in CMakeLists.txt gives it a tier"),
            # The build links only the libraries made before: it would drop this one.
            ("a DEPS naming a library made later", "src/proto/json.hpp", "#pragma once\n",
             CMAKE.replace("DEPS qel_platform nlohmann", "DEPS qel_platform qel_net nlohmann"),
             "CMakeLists.txt: qel_library(proto) names qel_net, made after it"),
        ]
        for what, rel, text, cmake, fault in cases:
            with self.subTest(what):
                self.write(rel, text)
                self.write("CMakeLists.txt", cmake)
                code, out = self.run_check()
                self.restore(rel)
                self.assertEqual(code, 1, out)
                self.assertEqual(out.splitlines(), [fault])


if __name__ == "__main__":
    unittest.main()
