"""What the publisher says: its state messages and Home Assistant's discovery messages on the broker, and
its lines on the standard error."""
import json
import math
import re
import sys

# Home Assistant shows a sensor as unavailable when no state has come for this many intervals (and at
# least EXPIRE_MIN_S), as when the publisher hangs with its connection still open.
EXPIRE_INTERVALS = 3
EXPIRE_MIN_S = 15
TIME_STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
SENSORS = [
    # key in the message, name, Home Assistant device class, unit, digits shown (the sensor's resolution)
    ("temperature_degC", "Temperature", "temperature", "°C", 2),
    ("pressure_Pa", "Pressure", "pressure", "Pa", 0),
    ("humidity_percent", "Humidity", "humidity", "%", 1),
    # Home Assistant has no device class for a resistance.
    ("gas_resistance_ohm", "Gas resistance", None, "Ω", 0),
]
MESSAGE_VALUES = [key for key, _, _, _, _ in SENSORS]


def state_message(number, reading):
    """The reading's message; its time is the local time of the measurement to the second, with the zone's
    offset, e.g. 2023-05-17T14:03:09+02:00."""
    return json.dumps({"reading": number, "time": reading.time.isoformat(timespec="seconds"),
                       "temperature_degC": reading.temperature, "pressure_Pa": reading.pressure,
                       "humidity_percent": reading.humidity, "gas_resistance_ohm": reading.gas_resistance,
                       "status": reading.status})


def discovery_messages(args, device_id, state_topic, availability_topic):
    """Home Assistant's retained configuration messages: one sensor per quantity, one device per sensor
    chip (per Pi, where it has one)."""
    device = {"identifiers": ["tarvel_" + device_id], "name": "BME68x " + device_id,
              "manufacturer": "Bosch Sensortec", "model": "BME680 / BME688"}
    expire_after = max(math.ceil(EXPIRE_INTERVALS * args.interval), EXPIRE_MIN_S)
    for key, label, device_class, unit, precision in SENSORS:
        config = {"name": label, "unique_id": "%s_%s" % (device_id, key),
                  "state_topic": state_topic, "value_template": "{{ value_json.%s }}" % key,
                  "unit_of_measurement": unit, "state_class": "measurement",
                  "suggested_display_precision": precision, "qos": 1, "expire_after": expire_after,
                  "availability_topic": availability_topic, "payload_available": "online",
                  "payload_not_available": "offline", "device": device,
                  "origin": {"name": "tarvel-mqtt"}}
        if device_class:
            config["device_class"] = device_class
        topic = "%s/sensor/%s/%s/config" % (args.discovery_prefix, device_id, key)
        yield topic, json.dumps(config, ensure_ascii=False)


def report(text):
    print("tarvel-mqtt: " + text, file=sys.stderr, flush=True)



def is_reading(line):
    """Whether a line of a spool is a state message as this program sends them."""
    try:
        message = json.loads(line)
    except ValueError:
        return False
    return (isinstance(message, dict) and set(message) == {"reading", "time", "status", *MESSAGE_VALUES}
            and type(message["reading"]) is int and message["reading"] >= 1
            and isinstance(message["time"], str) and TIME_STAMP.match(message["time"]) is not None
            and all(type(message[key]) in (int, float) and math.isfinite(message[key]) for key in MESSAGE_VALUES)
            and type(message["status"]) is int and 0 <= message["status"] <= 255)
