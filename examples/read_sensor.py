#!/usr/bin/env python3
"""Print a time-stamped reading of a BME680 or BME688 every few seconds.

    python3 read_sensor.py                    # /dev/i2c-1, address 0x77, every 3 s until Ctrl-C
    python3 read_sensor.py /dev/i2c-1 0x76 --count 10 --interval 60

The options and the steady schedule are those of the installed commands (tarvel_programs.args, which
comes with the module); the module's calls are spelt out here, where the commands share them in
tarvel_programs.sensor.
"""
import argparse
import os
import sys
import time

import tarvel
from tarvel_programs.args import add_sensor_arguments, next_slot


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_sensor_arguments(parser)
    return parser.parse_args(argv)


def format_reading(reading):
    year, month, day, hour, minute, second, temperature, pressure, humidity, gas, status = reading
    return ("%04d-%02d-%02d %02d:%02d:%02d  temperature %.2f °C  pressure %.2f hPa  humidity %.2f %%"
            "  gas resistance %.2f kΩ  status 0x%02x"
            % (year, month, day, hour, minute, second, temperature, pressure / 100, humidity, gas / 1000,
               status))


def main(argv):
    args = parse_args(argv)
    try:
        # A device or sensor failure ends the process inside the module (status 255, message on stderr).
        tarvel.init(args.device, args.address)
        if args.timezone:
            tarvel.set_timezone("TZ=" + args.timezone)
        tarvel.forced_mode()
        taken = 0
        slot = time.monotonic()
        while args.count is None or taken < args.count:
            if taken:
                slot = next_slot(slot, args.interval)
                time.sleep(max(0.0, slot - time.monotonic()))
            # Flushed line by line: a failure ends the process without Python's own buffer being written.
            print(format_reading(tarvel.get_data()), flush=True)
            taken += 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader has gone, as `| head -n 3` does: end quietly, with the status a shell gives a program
        # ended by SIGPIPE. Python would try the failed write once more at exit and report it; the
        # standard output it finds then is /dev/null.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
