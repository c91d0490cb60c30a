"""The layering check on small trees: each case is one fault it must name."""
import os
import subprocess
import sys

import pytest

CHECK = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check-layering")

# Two libraries, low (below) and high (above), each in its own folder.
BASE = {
    "src/low/CMakeLists.txt": "add_library(tarvick_low STATIC low.cpp)\n",
    "src/low/low.cpp": '#include "low/low.hpp"\nnamespace tarvick::low {\nnamespace {\n}\n}\n',
    "src/low/low.hpp": "#pragma once\n",
    "src/high/CMakeLists.txt": "add_library(tarvick_high STATIC high.cpp)\n"
                               "target_link_libraries(tarvick_high PUBLIC tarvick_low PRIVATE tarvick_warnings)\n",
    "src/high/high.cpp": '#include "low/low.hpp"\nnamespace tarvick::high::detail {\n}\n',
    "src/common/CMakeLists.txt": "add_library(tarvick_common STATIC common.cpp)\n",
    "src/common/common.cpp": "namespace tarvick {\n}\nnamespace tarvick::json {\n}\n",
}

CASES = [
    ("clean", {}, None),
    ("cycle", {"src/low/low.cpp": '#include "high/high.hpp"\n', "src/high/high.hpp": "#pragma once\n",
               "src/low/CMakeLists.txt": "add_library(tarvick_low STATIC low.cpp)\n"
                                         "target_link_libraries(tarvick_low PUBLIC tarvick_high)\n"},
     "folders include each other: src/high, src/low"),
    ("include without link", {"src/high/CMakeLists.txt": "add_library(tarvick_high STATIC high.cpp)\n"},
     "src/high includes src/low without linking tarvick_low (src/high/high.cpp -> low/low.hpp)"),
    ("stale link", {"src/high/high.cpp": "#include <vector>\n"},
     "tarvick_high links tarvick_low but includes nothing of it"),
    ("a true folder list",
     {"src/README.md": "- `common/`: the base. Includes nothing of ours.\n- `low/`: the low one. Includes nothing of ours.\n"
                     "- `high/`: the high one. Includes: `low`.\n"},
     None),
    ("folder list without an entry", {"src/README.md": "- `low/`: the low one. Includes nothing of ours.\n"},
     "src/README.md has no entry for high/"),
    ("folder list naming other includes",
     {"src/README.md": "- `low/`: the low one. Includes nothing of ours.\n- `high/`: the high one. Includes: `common`.\n"},
     "src/README.md says high/ includes common; it includes low"),
    ("folder list not saying what a folder includes",
     {"src/README.md": "- `low/`: the low one. Includes: `high`.\n- `high/`: the high one.\n"},
     "src/README.md does not say what high/ includes"),
    ("namespace of another folder", {"src/high/high.cpp": '#include "low/low.hpp"\nnamespace tarvick::low {\n}\n'},
     "src/high/high.cpp declares namespace tarvick::low; the files of src/high/ are in tarvick::high"),
    ("namespace beside the folder's", {"src/high/high.cpp": '#include "low/low.hpp"\nnamespace tarvick::highest {\n}\n'},
     "src/high/high.cpp declares namespace tarvick::highest; the files of src/high/ are in tarvick::high"),
    ("forward declaration of another folder's class",
     {"src/low/low.hpp": "#pragma once\nnamespace tarvick::high {\nstruct Handle;\nclass Other;\n}\n"}, None),
    ("the base namespace outside the common helpers",
     {"src/high/high.cpp": '#include "low/low.hpp"\nnamespace tarvick {\n}\n'},
     "src/high/high.cpp declares namespace tarvick; the files of src/high/ are in tarvick::high"),
    ("common helpers in another folder's namespace", {"src/common/common.cpp": "namespace tarvick::low {\n}\n"},
     "src/common/common.cpp declares namespace tarvick::low; the files of src/common/ are in tarvick"),
    ("two libraries in a folder", {"src/low/CMakeLists.txt": "add_library(tarvick_low STATIC low.cpp)\n"
                                                             "add_library(tarvick_other STATIC other.cpp)\n",
                                   "src/low/other.cpp": ""},
     "folder src/low holds several libraries: tarvick_low, tarvick_other"),
]


@pytest.mark.parametrize("name,changes,problem", CASES, ids=[c[0] for c in CASES])
def test_layering_check_names_the_fault(tmp_path, name, changes, problem):
    for path, text in {**BASE, **changes}.items():
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
    run = subprocess.run([sys.executable, CHECK, "--root", str(tmp_path), "--order"],
                         capture_output=True, text=True)
    if problem is None:
        assert run.returncode == 0, run.stdout
        assert run.stdout.split() == ["src/common", "src/low", "src/high"]
    else:
        assert run.returncode == 1
        assert problem in run.stdout


def test_the_tree_is_layered():
    run = subprocess.run([sys.executable, CHECK], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout
