"""The hand-written version, specifier and requirement parsers held against
Debian's python3-packaging, row by row."""

import subprocess

import pytest

from conftest import TEST_TOOLS, require

VERSIONS = [
    "3.12", "3.12.11", "v3.12", "1!2.0", "1.0a1", "1.0.alpha.2", "1.0-beta3", "1.0c1", "1.0rc", "1.0preview4",
    "1.0.post1", "1.0-1", "1.0rev2", "1.0r", "1.0.dev3", "1.0a1.dev2", "1.0.post1.dev1", "1.0+local.7",
    "1.0+abc_def-1", " 2.0 ", "2.0.", "2..0", "abc", "", "1.0+", "1.0+a..b", "1.0-", "3.14.0a1", "1.0_post_2",
]

SPECIFIERS = [
    ">=3.10", "<3.13", "==3.12.*", "!=3.12.*", "== 3.12", "~=3.12", "~=3", "===foo", ">=3.12.*", "<=1.0+local",
    "==1.0+local", ">1.0.post1", "<1.0a1", "=3.12", ">= 3.10", "==1.0.*.*", "!=", ">=v3.12",
]

REQUIREMENTS = [
    "polars>=1", "scikit-learn", "matplotlib; python_version >= '3.10'", "requests[socks]", "requests[ socks , security ]",
    "name (>=1.0, <2)", "name>=1,<2", "name >=1 , <2", "name[]", "Pkg.Name_x-y", "pkg @ https://example.org/p.whl",
    "pkg@file:///tmp/p.whl", "./src/pkg", "-e .", "../x", "pkg.whl", "pkg==1.0.*", "pkg>=1.0.*", "pkg<=1.0+local",
    "pkg; os_name == 'posix' and (python_version < '3.12' or extra == 'x')", "pkg; python_version", "pkg ;",
    "pkg; sys.platform == \"linux\"", "pkg; python_version in '3.10 3.11'", "pkg; python_version not in '3.9'",
    "pkg>=1;python_version>'3'", "pkg[extra1,extra2]>=1.0; extra == 'a'", "pkg (>=1.0", "pkg >= 1.0 extra",
    "-pkg", "pkg-", "pkg.", "", " pkg ", "pkg,", "pkg>=1,", "pkg;platform_machine=='x86_64'",
]

CONTAINS = [
    (">=3.10", "3.12.11"), (">=3.10", "3.9.18"), ("<3.13", "3.13.0"), ("<3.13", "3.13.0a1"), ("<3.13", "3.12.99"),
    ("==3.12.*", "3.12.0"), ("==3.12.*", "3.13.0"), ("==3.12", "3.12.0"), ("!=3.12.*", "3.12.5"),
    (">=3.13", "3.15.0a1"), (">=3.15.0a1", "3.15.0a1"), (">3.12", "3.12.post1"), (">3.12", "3.12+local"),
    ("<=3.12", "3.12.9"), ("==1.0", "1.0+local"), ("==1.0+local", "1.0"), (">1.0", "1.0.1"),
]

COMPARE = [
    ("1.0", "1.0.0"), ("1.0.dev1", "1.0a1"), ("1.0a1", "1.0b1"), ("1.0rc1", "1.0"), ("1.0", "1.0.post1"),
    ("1.0+abc", "1.0+1"), ("1.0+1", "1.0"), ("1!0.1", "2.0"), ("3.10", "3.9"), ("1.0.post1.dev1", "1.0.post1"),
]


def oracle_rows():
    from packaging.requirements import InvalidRequirement, Requirement
    from packaging.specifiers import InvalidSpecifier, Specifier
    from packaging.version import InvalidVersion, Version

    rows = []
    for kind, texts, parse, invalid in (("version", VERSIONS, Version, InvalidVersion),
                                         ("specifier", SPECIFIERS, Specifier, InvalidSpecifier)):
        for text in texts:
            try:
                parse(text)
                rows.append((f"{kind}\t{text}", "valid"))
            except invalid:
                rows.append((f"{kind}\t{text}", "invalid"))
    for text in REQUIREMENTS:
        try:
            parsed = Requirement(text)
            rows.append((f"requirement\t{text}", "url" if parsed.url else "named"))
        except InvalidRequirement:
            rows.append((f"requirement\t{text}", "invalid"))
    for spec, version in CONTAINS:
        answer = Specifier(spec).contains(version)
        rows.append((f"contains\t{spec}\t{version}", "true" if answer else "false"))
    for a, b in COMPARE:
        va, vb = Version(a), Version(b)
        rows.append((f"compare\t{a}\t{b}", "-1" if va < vb else "1" if va > vb else "0"))
    return rows


def test_parsers_agree_with_packaging():
    try:
        import packaging  # noqa: F401
    except ImportError:
        require(False, "python3-packaging")
    tool = TEST_TOOLS / "requirement_probe"
    require(tool.is_file(), f"{tool} (run scripts/build)")
    rows = oracle_rows()
    answers = subprocess.run(
        [str(tool)], input="".join(question + "\n" for question, _ in rows), capture_output=True, text=True,
        check=True, timeout=60,
    ).stdout.splitlines()
    assert len(answers) == len(rows)
    disagreements = [(q, want, got) for (q, want), got in zip(rows, answers) if want != got]
    assert disagreements == []
