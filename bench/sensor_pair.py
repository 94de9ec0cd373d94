"""Two chips on one bus, each read through a tarvel.Sensor of its own from a thread of its own, against
one chip read alone: how many readings the pair gives in one reading's time.

Prints one JSON object: single_us and pair_us, the median wall time of one reading alone and of one round
in which both chips are read at once, and readings_per_reading_time, 2 * single_us / pair_us.
"""
import argparse
import json
import statistics
import sys
import threading
import time

import tarvel


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30, help="readings alone, and rounds of two (default 30)")
    args = parser.parse_args(argv)
    first, second = tarvel.Sensor(address=0x77), tarvel.Sensor(address=0x76)
    single = []
    for _ in range(args.rounds):
        started = time.perf_counter_ns()
        first.read()
        single.append((time.perf_counter_ns() - started) / 1e3)
    pair = []
    for _ in range(args.rounds):
        other = threading.Thread(target=second.read)
        started = time.perf_counter_ns()
        other.start()
        first.read()
        other.join()
        pair.append((time.perf_counter_ns() - started) / 1e3)
    single_us, pair_us = statistics.median(single), statistics.median(pair)
    print(json.dumps({"single_us": single_us, "pair_us": pair_us, "readings_per_reading_time": 2 * single_us / pair_us}))


if __name__ == "__main__":
    main(sys.argv[1:])
