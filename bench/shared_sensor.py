"""Several programs reading one sensor back to back, and a thread beside the readings, as figures.

Run as the command of one tarvel-sim run (or on a Pi with the sensor), so that its programs share the chip:

    tarvel-sim -- python3 bench/shared_sensor.py --programs 4 --seconds 10
    tarvel-sim -- python3 bench/shared_sensor.py --thread --seconds 5

--programs N starts N reading programs at once, each calling get_data back to back until the time is up,
and prints one JSON object: the readings taken by all of them, the span from the first reading's start to
the last one's end, and the longest get_data call of any program (its wait for the others included).
Programs that ended otherwise than with status 0 are counted in "failed".

--thread runs one program with a thread that sleeps 1 ms at a time: it counts the thread's ticks for the
time given without readings, then again while the main thread reads back to back, and prints both rates.
"""
import argparse
import json
import subprocess
import sys
import threading
import time

import tarvel


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--programs", type=int, help="reading programs at once")
    parser.add_argument("--thread", action="store_true", help="a thread's pace beside the readings")
    parser.add_argument("--seconds", type=float, default=5.0, help="how long to read (default 5)")
    parser.add_argument("--device", default="/dev/i2c-1", help="I2C device (default /dev/i2c-1)")
    parser.add_argument("--address", type=lambda s: int(s, 0), default=0x77, help="7-bit address (default 0x77)")
    parser.add_argument("--reader-until", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if (args.programs is None) == (not args.thread) and args.reader_until is None:
        parser.error("give one of --programs N and --thread")
    if args.programs is not None and args.programs < 1:
        parser.error("--programs takes a number from 1 on")
    return args


def set_up(args):
    tarvel.init(args.device, args.address)
    tarvel.forced_mode()


def read_until(deadline):
    """get_data back to back until the monotonic deadline; each call's start and end, in seconds."""
    calls = []
    while time.monotonic() < deadline:
        start = time.monotonic()
        tarvel.get_data()
        calls.append((start, time.monotonic()))
    return calls


def programs(args):
    command = [sys.executable, __file__, "--device", args.device, "--address", str(args.address)]
    # Each sets the chip up first; the readings start together once all are ready.
    children = [subprocess.Popen([*command, "--reader-until", "0"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True) for _ in range(args.programs)]
    for child in children:
        child.stdout.readline()
    deadline = time.monotonic() + args.seconds
    for child in children:
        try:
            child.stdin.write("%r\n" % deadline)
            child.stdin.flush()
        except BrokenPipeError:
            pass  # it has ended already, and is counted below
    calls, failed = [], 0
    for child in children:
        out, _ = child.communicate()
        if child.returncode != 0:
            failed += 1
            continue
        calls.append(json.loads(out.splitlines()[-1]))
    every = [call for program in calls for call in program]
    span = max(end for _, end in every) - min(start for start, _ in every) if every else 0.0
    print(json.dumps({"programs": args.programs, "failed": failed, "readings": len(every), "span_s": span,
                      "longest_call_s": max((end - start for start, end in every), default=0.0)}))


def thread_pace(args):
    set_up(args)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            time.sleep(0.001)
            ticks.append(time.monotonic())

    ticker = threading.Thread(target=tick)
    ticker.start()
    start = time.monotonic()
    time.sleep(args.seconds)
    middle = time.monotonic()
    readings = len(read_until(middle + args.seconds))
    end = time.monotonic()
    stop.set()
    ticker.join()
    alone = sum(1 for t in ticks if start <= t < middle) / (middle - start)
    beside = sum(1 for t in ticks if middle <= t < end) / (end - middle)
    print(json.dumps({"ticks_per_s_alone": alone, "ticks_per_s_beside_readings": beside, "readings": readings}))


def main(argv):
    args = parse_args(argv)
    if args.reader_until is not None:
        # The deadline comes on standard input with the word to start, once every program is ready.
        set_up(args)
        print("ready", flush=True)
        print(json.dumps(read_until(float(sys.stdin.readline()))), flush=True)
    elif args.thread:
        thread_pace(args)
    else:
        programs(args)


if __name__ == "__main__":
    main(sys.argv[1:])
