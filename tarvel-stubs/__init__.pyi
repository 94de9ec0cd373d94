"""Python interface for BME68X"""

import datetime
import os
from typing import Any, Final, Optional, Union, final

from _typeshed import structseq
from typing_extensions import disjoint_base

__version__: str

class SensorError(OSError):
    """A step of a Sensor failed. str() is the line that the module's functions print for the same
    failure; errno is the system's error number where the failure has one (None otherwise)."""
    step: str
    device: str
    address: int

@final
class Reading(structseq[Any], tuple[datetime.datetime, float, float, float, float, int, bool, bool, bool]):
    """One measurement of a Sensor: its time, temperature, pressure, humidity, gas resistance and status."""
    __match_args__: Final = ("time", "temperature", "pressure", "humidity", "gas_resistance", "status", "new_data",
                             "gas_valid", "heater_stable")
    @property
    def time(self) -> datetime.datetime: ...
    @property
    def temperature(self) -> float: ...
    @property
    def pressure(self) -> float: ...
    @property
    def humidity(self) -> float: ...
    @property
    def gas_resistance(self) -> float: ...
    @property
    def status(self) -> int: ...
    @property
    def new_data(self) -> bool: ...
    @property
    def gas_valid(self) -> bool: ...
    @property
    def heater_stable(self) -> bool: ...

@disjoint_base
class Sensor:
    """A BME68x on an I2C bus, opened, set up and configured. read() gives a Reading; a failure raises
    SensorError and the object reads again once the fault has gone."""
    def __init__(self, device: Union[str, bytes, os.PathLike[str]] = "/dev/i2c-1", address: int = 0x77, *,
                 temperature_oversampling: int = 2, pressure_oversampling: int = 1,
                 humidity_oversampling: int = 16, iir_filter: int = 0, heater: bool = True,
                 heater_temperature: int = 300, heater_duration: int = 100,
                 temperature_offset: float = 0.0) -> None: ...
    def read(self) -> Reading:
        """One forced measurement: a Reading."""
    def close(self) -> None:
        """Lets the bus go. A closed Sensor reads no more; closing again does nothing."""
    def __enter__(self) -> "Sensor": ...
    def __exit__(self, *exc: object) -> None: ...
    @property
    def closed(self) -> bool: ...
    @property
    def device(self) -> Optional[str]: ...
    @property
    def address(self) -> int: ...

# Values derived from a reading's temperature (degC), humidity (% relative humidity) and pressure (Pa). A value
# outside a function's range raises ValueError naming the argument, anything but a number TypeError.

def dew_point(temperature: float, humidity: float) -> float:
    """The dew point in degrees Celsius of air at temperature (degrees Celsius) and humidity (% relative
humidity, above 0 and at most 100): the Magnus form with Sonntag's constants over water, fitted for -45
to 60 degrees Celsius."""

def absolute_humidity(temperature: float, humidity: float) -> float:
    """Grams of water vapour per cubic metre of air at temperature (degrees Celsius) and humidity (% relative
humidity, 0 to 100), from the saturation vapour pressure of the Magnus form with Sonntag's constants."""

def sea_level_pressure(pressure: float, altitude: float, temperature: Optional[float] = None) -> float:
    """The pressure (pascals) measured at altitude (metres above sea level, -500 to 9000) reduced to sea
level, in pascals: through the International Standard Atmosphere, or with temperature (degrees
Celsius) through an air column at that temperature."""

@final
class AirQualityEstimate(structseq[Any], tuple[float, int, float, float, str]):
    """One estimate of an AirQuality: the index, its accuracy, the baseline and the gas resistance it compares,
and the index's band."""
    __match_args__: Final = ("index", "accuracy", "baseline", "gas", "band")
    # The field stands in for tuple.index(), as a named tuple's field of that name does.
    @property
    def index(self) -> float: ...  # type: ignore[override]
    @property
    def accuracy(self) -> int: ...
    @property
    def baseline(self) -> float: ...
    @property
    def gas(self) -> float: ...
    @property
    def band(self) -> str: ...

@disjoint_base
class AirQuality:
    """An air-quality estimate from the readings of one sensor: an index of 0 to 500 that is about 25 in the
clean air of the place, learned over four days, and rises as gases lower the gas resistance. state is
a folder (made when missing) where the learned state is kept and shared with the other programs that
read the sensor; None keeps it in memory only. heater_temperature (200 to 400 degrees Celsius) and
heater_duration (1 to 4032 ms) are the Sensor's; humidity_slope (0 to 1, per g/m3) compensates the
gas resistance for the water vapour in the air."""
    def __init__(self, device: Union[str, bytes, os.PathLike[str]] = "/dev/i2c-1", address: int = 0x77, *,
                 state: Union[str, bytes, os.PathLike[str], None] = None, heater_temperature: int = 300,
                 heater_duration: int = 100, humidity_slope: float = 0.05) -> None: ...
    def update(self, reading: Reading, sensor: Optional[Sensor] = None) -> Optional[AirQualityEstimate]:
        """Takes one Reading and gives an AirQualityEstimate, or None for a reading without a valid gas
measurement on a stable heater, which changes nothing. With sensor, the Sensor that made the reading:
another sensor's raises ValueError, and one with other heater settings gives None and changes nothing.
Every 60 s of the readings' time the state file is read and, when due, written."""
    def save(self) -> None:
        """Writes the learned state to the state file now, merged with what other programs of the same sensor
wrote there. Without a state folder it does nothing."""
    def close(self) -> None:
        """Saves the learned state and lets the state folder go. A closed AirQuality takes no more readings;
closing again does nothing."""
    def __enter__(self) -> "AirQuality": ...
    def __exit__(self, *exc: object) -> None: ...
    @property
    def estimate(self) -> Optional[AirQualityEstimate]:
        """the estimate of the last usable reading, or None before one"""
    @property
    def state_path(self) -> Optional[str]:
        """the state file's path, or None without a state folder"""
    @property
    def state_message(self) -> Optional[str]:
        """the last line about the state file (why it was not loaded, or cannot be written), or None"""
    @property
    def closed(self) -> bool: ...

# A device or sensor failure inside any of the five functions below prints "step: what failed" on standard
# error (e.g. "initialize BME68X: Remote I/O error") and ends the whole process with status 255; only wrong
# arguments raise (TypeError, ValueError, OverflowError). None of them takes keyword arguments.

def init(i2c_port: str, i2c_addr: int, /) -> str:
    """Initialize I2C and BME68X"""

def wiringPi_init() -> str:
    """Initialize GPIO Pins, RED = 22, YLW = 27, GRN 17, BUZ = 16"""

def set_timezone(timezone: str, /) -> str:
    """Change timezone (default = TZ=Europe/Berlin)"""

def forced_mode() -> str:
    """Sets up BME68X sensor for FORCED MODE measurement"""

# The reading is a list of eleven values whose type depends on the position, which a list type cannot
# express: 0 year, 1 month (1-12), 2 day, 3 hour, 4 minute, 5 second and 10 status byte (0-255) are int;
# 6 temperature (degC), 7 pressure (Pa), 8 humidity (% relative humidity) and 9 gas resistance (ohm) are
# float. Any positional arguments are accepted and ignored.
def get_data(*args: object) -> list[int | float]:
    """Returns Array of BME68X outputs (as array of type double): year, month, day, hour, min, sec, temperature, pressure, humidity, gas resistance, status"""
