"""What the publisher says: its state messages and Home Assistant's discovery messages on the broker, and
its lines on the standard error."""
import json
import math
import re
import sys
import time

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


def local_time(reading, taken_at):
    """The reading's time stamp with its zone's offset, e.g. 2023-05-17T14:03:09+02:00."""
    year, month, day, hour, minute, second = reading[:6]
    # The module stamps the reading with the C library's local time, which follows the zone it set; the
    # offset in force then is that of the same clock a moment later (or a second before, across a tick).
    offset = time.localtime(taken_at).tm_gmtoff
    for instant in (taken_at, taken_at - 1):
        local = time.localtime(instant)
        if local[:6] == (year, month, day, hour, minute, second):
            offset = local.tm_gmtoff
            break
    sign = "+" if offset >= 0 else "-"
    hours, minutes = divmod(abs(offset) // 60, 60)
    return "%04d-%02d-%02dT%02d:%02d:%02d%s%02d:%02d" % (year, month, day, hour, minute, second, sign, hours,
                                                         minutes)


def state_message(number, reading, taken_at):
    temperature, pressure, humidity, gas, status = reading[6:]
    return json.dumps({"reading": number, "time": local_time(reading, taken_at), "temperature_degC": temperature,
                       "pressure_Pa": pressure, "humidity_percent": humidity, "gas_resistance_ohm": gas,
                       "status": status})


def discovery_messages(args, state_topic, availability_topic):
    """Home Assistant's retained configuration messages: one sensor per quantity, one device per Pi."""
    device = {"identifiers": ["tarvel_" + args.device_id], "name": "BME68x " + args.device_id,
              "manufacturer": "Bosch Sensortec", "model": "BME680 / BME688"}
    expire_after = max(math.ceil(EXPIRE_INTERVALS * args.interval), EXPIRE_MIN_S)
    for key, label, device_class, unit, precision in SENSORS:
        config = {"name": label, "unique_id": "%s_%s" % (args.device_id, key),
                  "state_topic": state_topic, "value_template": "{{ value_json.%s }}" % key,
                  "unit_of_measurement": unit, "state_class": "measurement",
                  "suggested_display_precision": precision, "qos": 1, "expire_after": expire_after,
                  "availability_topic": availability_topic, "payload_available": "online",
                  "payload_not_available": "offline", "device": device,
                  "origin": {"name": "tarvel-mqtt"}}
        if device_class:
            config["device_class"] = device_class
        topic = "%s/sensor/%s/%s/config" % (args.discovery_prefix, args.device_id, key)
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
