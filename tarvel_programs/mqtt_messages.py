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
KEYS = {"reading", "time", "status", *MESSAGE_VALUES}
# The values derived from a reading, which a message may lack: a reading whose gas measurement is not
# usable (the heater not at its temperature) has no index and no accuracy, one at 0 % humidity no dew
# point, and a publisher without --altitude sends no sea-level pressure. Messages of the versions before
# them have none.
INDEX = "air_quality_index"
ACCURACY = "air_quality_accuracy"
DEW_POINT = "dew_point_degC"
SEA_LEVEL = "sea_level_pressure_Pa"
DERIVED_KEYS = {INDEX, ACCURACY, DEW_POINT, SEA_LEVEL}
# The aqi class takes no unit.
DERIVED_SENSORS = [
    # as SENSORS, and Home Assistant's entity category
    (INDEX, "Air quality index", "aqi", None, 0, None),
    # How far the index can be trusted: of use when looking into the device, not on a dashboard.
    (ACCURACY, "Air quality accuracy", None, None, 0, "diagnostic"),
    (DEW_POINT, "Dew point", "temperature", "°C", 1, None),
    (SEA_LEVEL, "Sea-level pressure", "atmospheric_pressure", "Pa", 0, None),
]
# The index's range, and the accuracy's.
MAX_INDEX = 500
MAX_ACCURACY = 3


def state_message(number, reading, derived):
    """The reading's message, with the values derived from it (an air.Derived) after its own; its time is
    the local time of the measurement to the second, with the zone's offset, e.g. 2023-05-17T14:03:09+02:00."""
    message = {"reading": number, "time": reading.time.isoformat(timespec="seconds"),
               "temperature_degC": reading.temperature, "pressure_Pa": reading.pressure,
               "humidity_percent": reading.humidity, "gas_resistance_ohm": reading.gas_resistance,
               "status": reading.status}
    for key, value in ((INDEX, derived.index), (ACCURACY, derived.accuracy), (DEW_POINT, derived.dew_point),
                       (SEA_LEVEL, derived.sea_level_pressure)):
        if value is not None:
            message[key] = value
    return json.dumps(message)


def discovery_messages(args, device_id, state_topic, availability_topic):
    """Home Assistant's retained configuration messages: one sensor per quantity, one device per sensor
    chip (per Pi, where it has one)."""
    device = {"identifiers": ["tarvel_" + device_id], "name": "BME68x " + device_id,
              "manufacturer": "Bosch Sensortec", "model": "BME680 / BME688"}
    expire_after = max(math.ceil(EXPIRE_INTERVALS * args.interval), EXPIRE_MIN_S)
    sensors = [(*sensor, "{{ value_json.%s }}", None) for sensor in SENSORS]
    # A value that a message lacks renders as None, which Home Assistant shows as unknown, where a plain
    # value_json.KEY would log a warning on every such message.
    sensors += [(key, label, device_class, unit, precision, "{{ value_json.%s | default(none) }}", category)
                for key, label, device_class, unit, precision, category in DERIVED_SENSORS]
    for key, label, device_class, unit, precision, template, category in sensors:
        topic = "%s/sensor/%s/%s/config" % (args.discovery_prefix, device_id, key)
        if key == SEA_LEVEL and args.altitude is None:
            # An empty retained message removes the sensor from Home Assistant, where a run with --altitude
            # had announced it.
            yield topic, ""
            continue
        config = {"name": label, "unique_id": "%s_%s" % (device_id, key),
                  "state_topic": state_topic, "value_template": template % key,
                  "state_class": "measurement",
                  "suggested_display_precision": precision, "qos": 1, "expire_after": expire_after,
                  "availability_topic": availability_topic, "payload_available": "online",
                  "payload_not_available": "offline", "device": device,
                  "origin": {"name": "tarvel-mqtt"}}
        if unit:
            config["unit_of_measurement"] = unit
        if device_class:
            config["device_class"] = device_class
        if category:
            config["entity_category"] = category
        yield topic, json.dumps(config, ensure_ascii=False)


def report(text):
    print("tarvel-mqtt: " + text, file=sys.stderr, flush=True)


def is_number(value):
    return type(value) in (int, float) and math.isfinite(value)


def is_reading(line):
    """Whether a line of a spool is a state message as this program sends them, or as its versions before
    the derived values sent them."""
    try:
        message = json.loads(line)
    except ValueError:
        return False
    if not isinstance(message, dict):
        return False
    derived = set(message) - KEYS
    return (KEYS <= set(message) and derived <= DERIVED_KEYS
            and type(message["reading"]) is int and message["reading"] >= 1
            and isinstance(message["time"], str) and TIME_STAMP.match(message["time"]) is not None
            and all(is_number(message[key]) for key in MESSAGE_VALUES)
            and type(message["status"]) is int and 0 <= message["status"] <= 255
            and all(is_number(message[key]) for key in derived)
            # An estimate has both or neither.
            and (INDEX in derived) == (ACCURACY in derived)
            and (INDEX not in derived or 0 <= message[INDEX] <= MAX_INDEX)
            and (ACCURACY not in derived or type(message[ACCURACY]) is int
                 and 0 <= message[ACCURACY] <= MAX_ACCURACY))
