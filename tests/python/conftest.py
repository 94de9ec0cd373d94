"""Shared fixtures: where the build put the deliverables and the simulator, and how to run under it."""
import os
import pathlib
import subprocess
import sys

import pytest

BUILD_DIR = pathlib.Path(os.environ.get("TARVEL_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build"))


def _sim_env(extra=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("TARVEL_SIM_")}
    env["PYTHONPATH"] = str(BUILD_DIR)
    if extra:
        env.update(extra)
    return env


@pytest.fixture(scope="session")
def build_dir():
    return BUILD_DIR


def run_sim(sim_args, command, *, input=None, env=None, timeout=60):
    """Runs command under tarvel-sim with the given launcher options; returns the CompletedProcess (bytes)."""
    argv = [str(BUILD_DIR / "tarvel-sim"), *sim_args, "--", *command]
    return subprocess.run(argv, input=input, capture_output=True, env=_sim_env(env), timeout=timeout)


def run_python_under_sim(sim_args, code, **kwargs):
    """Runs a Python snippet (with the built module importable) under tarvel-sim."""
    return run_sim(sim_args, [sys.executable, "-c", code], **kwargs)
