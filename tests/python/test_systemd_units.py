"""systemd/*.service checked by the systemd tools themselves: systemd-analyze verify, in a root of their own
with the commands that pip installs, and the exposure that systemd-analyze security rates."""
import pathlib
import re
import shutil
import subprocess
import tomllib

import pytest

from conftest import ROOT, foreign_env

UNITS = ROOT / "systemd"
SYSTEM_UNITS = pathlib.Path("/usr/lib/systemd/system")
USER = "pi"
# systemd-analyze's own boundary between "OK" and "MEDIUM".
EXPOSURE_GOAL = 2.0

pytestmark = pytest.mark.skipif(shutil.which("systemd-analyze") is None,
                                reason="needs systemd-analyze, from Debian's systemd package")

# Each unit as an instance for the user pi.
INSTANCES = sorted(unit.name.replace("@.", "@%s." % USER) for unit in UNITS.glob("*@.service"))


def analyze(*args):
    return subprocess.run(["systemd-analyze", *args], capture_output=True, text=True, env=foreign_env(), timeout=60)


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    """A root with the system's own units, the units installed as their comments say, and a user pi whose
    virtual environment ~/tarvel-env has in its bin/ the commands of pyproject.toml's [project.scripts], as
    pip makes them, and nothing else: a unit that starts anything but one of those fails verify."""
    root = tmp_path_factory.mktemp("root")
    shutil.copytree(SYSTEM_UNITS, root / SYSTEM_UNITS.relative_to("/"), symlinks=True)
    installed = root / "etc" / "systemd" / "system"
    installed.mkdir(parents=True)
    for unit in UNITS.glob("*.service"):
        shutil.copy(unit, installed)
    bin_dir = root / "home" / USER / "tarvel-env" / "bin"
    bin_dir.mkdir(parents=True)
    with open(ROOT / "pyproject.toml", "rb") as pyproject:
        commands = tomllib.load(pyproject)["project"]["scripts"]
    for command in commands:
        (bin_dir / command).write_text("#!/bin/sh\n")
        (bin_dir / command).chmod(0o755)
    return root


@pytest.mark.parametrize("instance", INSTANCES)
def test_systemd_finds_nothing_wrong(root, instance):
    result = analyze("verify", "--root=%s" % root, instance)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


@pytest.mark.parametrize("instance", INSTANCES)
def test_the_exposure_is_ok_at_most(instance, tmp_path):
    shutil.copy(UNITS / instance.replace("@" + USER, "@"), tmp_path)
    result = analyze("security", "--offline=yes", "--no-pager", str(tmp_path / instance))
    found = re.search(r"Overall exposure level for %s: (\d+\.\d) (\w+)" % re.escape(instance), result.stdout)
    assert found, result.stdout + result.stderr
    assert float(found.group(1)) <= EXPOSURE_GOAL and found.group(2) in ("OK", "SAFE"), found.group(0)
