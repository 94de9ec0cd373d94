"""A user's own script, as docs/api.md shows one: reads the sensor once a minute through tarvel.Sensor and
prints each reading's time and values, COUNT times."""
import sys
import time

import tarvel

with tarvel.Sensor() as sensor:
    for _ in range(int(sys.argv[1])):
        reading = sensor.read()
        print(reading.time.isoformat(), reading.temperature, reading.pressure, reading.humidity,
              reading.gas_resistance, flush=True)
        time.sleep(60)
