"""Programs on one simulated chip in one run of tarvel-sim under the virtual clock, started, killed and started
again at chosen instants of that clock: the long runs of the air-quality estimate (a week of a home, a
kill -9 and a restart, two programs on one sensor).

Run as a program (under tarvel-sim, by run_plan), this file is the run's driver: it carries out the plan's
steps in order and writes each program's exit status as it ends. A step is one of
    ["start", NAME, ARGV]     start ARGV in the background, its output in NAME.out and NAME.err
    ["sleep", SECONDS]        let that much time of the run's clock go by
    ["kill", NAME]            SIGKILL, as a crash or the OOM killer ends a program
    ["wait", NAME]            until NAME ends
and every program still running at the end is waited for."""
import json
import os
import pathlib
import signal
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent


def run_plan(build_dir, folder, steps, sim_args, env, timeout):
    """Runs the steps under one tarvel-sim with sim_args; returns its real seconds. A run that does not end
    within timeout is killed with everything it started, and fails the test."""
    folder = pathlib.Path(folder)
    plan = folder / "plan.json"
    plan.write_text(json.dumps({"folder": str(folder), "steps": steps}))
    argv = [str(pathlib.Path(build_dir) / "tarvel-sim"), *sim_args, "--", sys.executable, str(HERE / "air_run.py"),
            str(plan)]
    started = time.monotonic()
    with open(folder / "driver.err", "wb") as err:
        run = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=err, env=env, start_new_session=True)
        try:
            run.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
            raise AssertionError("the run did not end within %g real seconds" % timeout)
    if run.returncode != 0:
        raise AssertionError("the driver ended with %d:\n%s" % (run.returncode, (folder / "driver.err").read_text()))
    return time.monotonic() - started


def statuses(folder):
    """The exit status of each program, by name, in the order they ended."""
    lines = (pathlib.Path(folder) / "statuses").read_text().splitlines()
    return [(name, int(status)) for name, status in (line.split() for line in lines)]


def drive(plan):
    folder = pathlib.Path(plan["folder"])
    running = {}
    with open(folder / "statuses", "w") as ended:

        def reap(pid):
            _, status = os.waitpid(pid, 0)
            ended.write("%s %d\n" % (running.pop(pid)[0], os.waitstatus_to_exitcode(status)))
            ended.flush()

        for step in plan["steps"]:
            if step[0] == "start":
                _, name, argv = step
                process = subprocess.Popen(argv, stdout=open(folder / (name + ".out"), "ab"),
                                           stderr=open(folder / (name + ".err"), "ab"))
                running[process.pid] = (name, process)
            elif step[0] == "sleep":
                time.sleep(step[1])
            else:
                pid = next(pid for pid, (name, _) in running.items() if name == step[1])
                if step[0] == "kill":
                    os.kill(pid, signal.SIGKILL)
                reap(pid)
        for pid in list(running):
            reap(pid)


if __name__ == "__main__":
    drive(json.loads(pathlib.Path(sys.argv[1]).read_text()))
