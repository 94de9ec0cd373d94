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
