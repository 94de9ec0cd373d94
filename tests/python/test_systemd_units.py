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


def service_settings(unit):
    """The [Service] settings of a unit file, by name, with lines continued by a backslash joined."""
    text = re.sub(r"\\\n", " ", unit.read_text())
    service = text.split("[Service]\n", 1)[1].split("\n[", 1)[0]
    return dict(line.split("=", 1) for line in service.splitlines() if line and not line.startswith("#"))


def test_the_units_share_their_air_quality_state_in_a_state_folder_of_each():
    # ProtectSystem=strict lets a service write nothing of /var/lib but its StateDirectory=: an --air-state
    # elsewhere would keep the state in memory only. The publisher's own folder stays first, as it takes
    # the first of $STATE_DIRECTORY for its count.
    folders = {}
    for unit in UNITS.glob("*@.service"):
        settings = service_settings(unit)
        command = settings["ExecStart"].split()
        folders[unit.name] = command[command.index("--air-state") + 1]
        state_directories = settings["StateDirectory"].split()
        assert "/var/lib/" + state_directories[-1] == folders[unit.name], unit.name
        if unit.name == "bme68x-mqtt@.service":
            assert command[command.index("--spool") + 1].startswith("/var/lib/%s/" % state_directories[0])
    assert len(set(folders.values())) == 1 and len(folders) == 3, folders
