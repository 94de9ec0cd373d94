"""get_data as a Python program calls it, one forced reading after another, with what each costs.

Prints one JSON object per reading: wall_us and cpu_us (user + system of the whole process, the simulated
bus included when run under tarvel-sim) and, with --trace, trace_begin and trace_end, the byte offsets of
the reading's lines in the simulator's trace file. With --python-allocations, the readings run under
tracemalloc instead (slower, so not timed) and each object also holds the Python memory blocks and bytes
that the get_data call allocated and that were still held when it returned (the result list, its items).
"""
import argparse
import json
import os
import sys
import time
import tracemalloc

import tarvel


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readings", type=int, default=30, help="number of readings (default 30)")
    parser.add_argument("--device", default="/dev/i2c-1", help="I2C device (default /dev/i2c-1)")
    parser.add_argument("--address", type=lambda s: int(s, 0), default=0x77, help="7-bit address (default 0x77)")
    parser.add_argument("--trace", help="the trace file that tarvel-sim --trace writes")
    parser.add_argument("--python-allocations", action="store_true",
                        help="count the Python blocks each get_data leaves allocated (tracemalloc)")
    args = parser.parse_args(argv)
    if args.readings < 1:
        parser.error("--readings takes a number from 1 on")
    return args


def trace_size(path):
    return os.stat(path).st_size if path else None


def timed_reading():
    wall_before = time.perf_counter_ns()
    cpu_before = time.process_time_ns()
    result = tarvel.get_data()
    cpu_after = time.process_time_ns()
    wall_after = time.perf_counter_ns()
    return result, {"wall_us": (wall_after - wall_before) / 1e3, "cpu_us": (cpu_after - cpu_before) / 1e3}


def traced_reading():
    """Blocks and bytes allocated by the get_data line and still held afterwards."""
    before = tracemalloc.take_snapshot()
    call_line = sys._getframe().f_lineno + 1
    result = tarvel.get_data()
    after = tracemalloc.take_snapshot()
    only_the_call = [tracemalloc.Filter(True, __file__, lineno=call_line)]
    diff = after.filter_traces(only_the_call).compare_to(before.filter_traces(only_the_call), "lineno")
    blocks = sum(stat.count_diff for stat in diff)
    size = sum(stat.size_diff for stat in diff)
    return result, {"python_blocks": blocks, "python_bytes": size}


def main(argv):
    args = parse_args(argv)
    tarvel.init(args.device, args.address)
    tarvel.forced_mode()
    if args.python_allocations:
        tracemalloc.start()
    take = traced_reading if args.python_allocations else timed_reading
    for i in range(1, args.readings + 1):
        trace_begin = trace_size(args.trace)
        result, figures = take()
        record = {"reading": i, **figures}
        if args.trace:
            record.update(trace_begin=trace_begin, trace_end=trace_size(args.trace))
        if len(result) != 11:
            sys.exit(f"python_reading: get_data gave {len(result)} values, not 11")
        print(json.dumps(record), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
