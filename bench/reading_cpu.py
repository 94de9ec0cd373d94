"""The CPU time of a reading's own work, get_data's or Sensor.read's, without its waits: run under the
simulator's virtual clock with no bus time, where the waits return at once, so that thousands of readings
give a steady figure. The waits and the bus calls of the two are the same (the simulator's trace and
strace show it), so the difference of these figures is what the object adds to a reading.

Prints one JSON object: path and cpu_us, CPU time per reading, user and system.
"""
import argparse
import json
import sys
import time

import tarvel


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("path", choices=["get_data", "object"])
    parser.add_argument("--readings", type=int, default=3000, help="readings timed (default 3000)")
    args = parser.parse_args(argv)
    if args.path == "object":
        read = tarvel.Sensor().read
    else:
        tarvel.init("/dev/i2c-1", 0x77)
        tarvel.forced_mode()
        read = tarvel.get_data
    read()
    started = time.process_time_ns()
    for _ in range(args.readings):
        read()
    cpu_us = (time.process_time_ns() - started) / args.readings / 1e3
    print(json.dumps({"path": args.path, "cpu_us": cpu_us}))


if __name__ == "__main__":
    main(sys.argv[1:])
