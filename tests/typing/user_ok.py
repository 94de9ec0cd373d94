"""A user's program as a type checker sees it: passes `mypy --strict` against the installed stub."""
import datetime
from typing import List, Optional, Tuple, Union

import tarvel


def open_sensor(device: str, address: int) -> None:
    print(tarvel.wiringPi_init())
    print(tarvel.init(device, address))
    print(tarvel.set_timezone("TZ=UTC"))
    print(tarvel.forced_mode())


def climate(reading: List[Union[int, float]]) -> Tuple[int, float, float]:
    year = int(reading[0])
    temperature: float = reading[6]
    humidity: float = reading[8]
    return year, temperature, humidity


def main() -> None:
    open_sensor("/dev/i2c-1", 0x77)
    reading = tarvel.get_data()
    print(len(reading), climate(reading))
    print(tarvel.get_data(None, "ignored") == reading)
    doc = tarvel.get_data.__doc__
    print(doc.splitlines() if doc is not None else [])


if __name__ == "__main__":
    main()


def carry_on(sensor: tarvel.Sensor) -> Union[float, str]:
    try:
        reading: tarvel.Reading = sensor.read()
    except tarvel.SensorError as e:
        return "%s at 0x%02x: errno %s" % (e.step, e.address, e.errno)
    when: datetime.datetime = reading.time
    print(when.isoformat(), reading.gas_valid, tarvel.__version__)
    return reading.temperature


def window() -> None:
    with tarvel.Sensor("/dev/i2c-1", 0x76, temperature_offset=-1.5, heater=False) as sensor:
        print(carry_on(sensor))


def air_of(sensor: tarvel.Sensor, folder: str) -> Tuple[Optional[float], str]:
    with tarvel.AirQuality("/dev/i2c-1", 0x76, state=folder, heater_duration=150) as air:
        estimate: Optional[tarvel.AirQualityEstimate] = air.update(sensor.read(), sensor=sensor)
        message: Optional[str] = air.state_message
        print(air.state_path, air.estimate, air.closed, message)
        air.save()
    if estimate is None:
        return None, "no gas measurement"
    accuracy: int = estimate.accuracy
    return estimate.index, "%s (%d, %.0f of %.0f ohm)" % (estimate.band, accuracy, estimate.gas, estimate.baseline)


def derived(reading: tarvel.Reading) -> List[float]:
    return [tarvel.dew_point(reading.temperature, reading.humidity),
            tarvel.absolute_humidity(temperature=reading.temperature, humidity=reading.humidity),
            tarvel.sea_level_pressure(reading.pressure, 150),
            tarvel.sea_level_pressure(reading.pressure, 150, temperature=reading.temperature)]
