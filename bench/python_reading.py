"""get_data, or Sensor.read with --object, as a Python program calls it, one forced reading after another, with what each costs.

Prints one JSON object per reading: wall_us and cpu_us (user + system of the whole process, the simulated
bus included when run under tarvel-sim) and, with --trace, trace_begin and trace_end, the byte offsets of
the reading's lines in the simulator's trace file. With --python-allocations, the readings run under
tracemalloc instead (slower, so not timed) and each object holds the blocks and bytes that the get_data
call took from Python's allocator and that were still held when it returned (the result list and those
of its items that the interpreter's free lists did not serve), and those still held once the result was
dropped (none, unless the call leaks).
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
    parser.add_argument("--object", metavar="JSON",
                        help="read through tarvel.Sensor instead, with these keyword settings (a JSON object)")
    parser.add_argument("--python-allocations", action="store_true",
                        help="count the Python blocks each get_data leaves allocated (tracemalloc)")
    args = parser.parse_args(argv)
    if args.readings < 1:
        parser.error("--readings takes a number from 1 on")
    return args


def trace_size(path):
    return os.stat(path).st_size if path else None


def timed_reading(read):
    wall_before = time.perf_counter_ns()
    cpu_before = time.process_time_ns()
    result = read()
    cpu_after = time.process_time_ns()
    wall_after = time.perf_counter_ns()
    return len(result), {"wall_us": (wall_after - wall_before) / 1e3, "cpu_us": (cpu_after - cpu_before) / 1e3}


def held_since(before, call_line):
    """Blocks and bytes allocated on call_line of this file since the snapshot before, and still held."""
    only_the_call = [tracemalloc.Filter(True, __file__, lineno=call_line)]
    after = tracemalloc.take_snapshot().filter_traces(only_the_call)
    diff = after.compare_to(before.filter_traces(only_the_call), "lineno")
    return sum(stat.count_diff for stat in diff), sum(stat.size_diff for stat in diff)


def traced_reading(read):
    before = tracemalloc.take_snapshot()
    call_line = sys._getframe().f_lineno + 1
    result = read()
    held_blocks, held_bytes = held_since(before, call_line)
    values = len(result)
    del result
    left_blocks, left_bytes = held_since(before, call_line)
    return values, {"python_blocks": held_blocks, "python_bytes": held_bytes,
                    "python_blocks_left": left_blocks, "python_bytes_left": left_bytes}


def main(argv):
    args = parse_args(argv)
    if args.object is not None:
        read = tarvel.Sensor(args.device, args.address, **json.loads(args.object)).read
        fields = 9
    else:
        tarvel.init(args.device, args.address)
        tarvel.forced_mode()
        read = tarvel.get_data
        fields = 11
    if args.python_allocations:
        tracemalloc.start()
    take = traced_reading if args.python_allocations else timed_reading
    for i in range(1, args.readings + 1):
        trace_begin = trace_size(args.trace)
        values, figures = take(read)
        record = {"reading": i, **figures}
        if args.trace:
            record.update(trace_begin=trace_begin, trace_end=trace_size(args.trace))
        if values != fields:
            sys.exit(f"python_reading: a reading gave {values} values, not {fields}")
        print(json.dumps(record), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
