"""docs/simulator.md's option table against the launcher's --help: the same options, with the same
arguments and defaults, so that the page cannot drift from the program it describes."""
import pathlib
import re
import subprocess

import pytest

from conftest import BUILD_DIR

PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "simulator.md"
TABLE_HEADER = ["option", "argument", "default", "what it does"]
# An option's first line in --help ("  --device PATH   the device node ..."), and the line that gives its
# default and its variable ("  default /dev/i2c-1; TARVEL_SIM_DEVICE=PATH").
HELP_OPTION = re.compile(r"^  (--[a-z][a-z-]*)(?: (\S+))?(?: {2,}|$)")
HELP_DEFAULT = re.compile(r"^ +default (.+); (TARVEL_SIM_[A-Z_]+)=")
NO_ARGUMENT = "—"


def help_options(text):
    """{option: (argument, default)} from --help; -h, --help itself is no simulator option."""
    options = {}
    current = None
    for line in text.splitlines():
        option = HELP_OPTION.match(line)
        if option:
            current = option.group(1)
            options[current] = [option.group(2) or NO_ARGUMENT, None]
            continue
        default = HELP_DEFAULT.match(line)
        if default and current:
            assert default.group(2) == "TARVEL_SIM_" + current[2:].upper().replace("-", "_"), line
            options[current][1] = default.group(1)
            current = None
    return {name: tuple(entry) for name, entry in options.items()}


def cells(row):
    """The cells of a Markdown table row, split at the pipes that are not escaped, without code marks."""
    parts = re.split(r"(?<!\\)\|", row.strip())[1:-1]
    return [part.strip().replace("\\|", "|").strip("`") for part in parts]


def table_options(text):
    """{option: (argument, default)} from the page's one table headed option, argument, default, ..."""
    lines = text.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("|") and cells(line) == TABLE_HEADER]
    assert len(starts) == 1, "%s needs exactly one table headed %s" % (PAGE.name, " | ".join(TABLE_HEADER))
    options = {}
    for line in lines[starts[0] + 2:]:
        if not line.startswith("|"):
            break
        option, argument, default, _ = cells(line)
        assert option not in options, "%s has two rows for %s" % (PAGE.name, option)
        options[option] = (argument, default)
    return options


@pytest.fixture(scope="module")
def offered():
    result = subprocess.run([str(BUILD_DIR / "tarvel-sim"), "--help"], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    options = help_options(result.stdout)
    assert "--device" in options and all(default is not None for _, default in options.values()), options
    return options


@pytest.fixture(scope="module")
def documented():
    return table_options(PAGE.read_text(encoding="utf-8"))


def test_every_option_offered_has_a_row(offered, documented):
    assert sorted(set(offered) - set(documented)) == []


def test_every_row_is_an_option_offered(offered, documented):
    assert sorted(set(documented) - set(offered)) == []


@pytest.mark.parametrize("column, index", [("argument", 0), ("default", 1)])
def test_rows_agree_with_help(offered, documented, column, index):
    differing = {name: (documented[name][index], offered[name][index])
                 for name in sorted(set(offered) & set(documented)) if documented[name][index] != offered[name][index]}
    assert differing == {}, "%s: {option: (the page's, --help's)}" % column


ROW = "| `--slow` | `MS` | `0` | each measurement takes MS milliseconds longer |"


@pytest.mark.parametrize("page, found", [
    ("| option | argument | default | what it does |\n|---|---|---|---|\n" + ROW + "\n\nprose",
     {"--slow": ("MS", "0")}),
    ("| option | argument | default | what it does |\n|---|---|---|---|\n"
     "| `--variant` | `low\\|high` | `high` | gas-low or gas-high |\n| `--absent` | — | `off` | no chip |\n",
     {"--variant": ("low|high", "high"), "--absent": (NO_ARGUMENT, "off")}),
])
def test_the_table_is_read_as_written(page, found):
    assert table_options(page) == found


@pytest.mark.parametrize("page", [
    "no table here\n",
    "| option | argument | default | what it does |\n|---|---|---|---|\n" + ROW + "\n\n"
    "| option | argument | default | what it does |\n|---|---|---|---|\n" + ROW + "\n",
])
def test_a_page_without_its_one_table_is_refused(page):
    with pytest.raises(AssertionError):
        table_options(page)
