"""Python interface for BME68X"""

# A device or sensor failure inside any of these functions prints "step: what failed" on standard error
# (e.g. "initialize BME68X: Remote I/O error") and ends the whole process with status 255; only wrong arguments raise (TypeError, ValueError,
# OverflowError). None of them takes keyword arguments.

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
