"""The sensor's set-up and the steady schedule of readings, as the programs share them. A device or sensor
failure ends the process inside the module (status 255, its message on the standard error)."""
import time

import tarvel

from tarvel_programs.args import next_slot


def start_sensor(device, address, timezone):
    """The bus and the address, the time zone of the time stamps (the module's default where None), and
    the fixed settings of every reading."""
    tarvel.init(device, address)
    if timezone:
        tarvel.set_timezone("TZ=" + timezone)
    tarvel.forced_mode()


def scheduled_readings(args):
    """The sensor of args started, then args.count readings (without end where None), each started on
    the grid of args.interval seconds."""
    start_sensor(args.device, args.address, args.timezone)
    taken = 0
    slot = time.monotonic()
    while args.count is None or taken < args.count:
        if taken:
            slot = next_slot(slot, args.interval)
            time.sleep(max(0.0, slot - time.monotonic()))
        yield tarvel.get_data()
        taken += 1
