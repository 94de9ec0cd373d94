"""Mistakes a type checker must flag: each line whose comment starts with E: gets an error holding the rest."""
import tarvel

tarvel.init(1, 0x77)  # E: Argument 1 to "init" has incompatible type "int"; expected "str"
tarvel.init("/dev/i2c-1", "0x77")  # E: Argument 2 to "init" has incompatible type "str"; expected "int"
tarvel.init("/dev/i2c-1")  # E: Too few arguments for "init"
tarvel.init(i2c_port="/dev/i2c-1", i2c_addr=0x77)  # E: Unexpected keyword argument "i2c_port" for "init"
tarvel.set_timezone(3600)  # E: Argument 1 to "set_timezone" has incompatible type "int"; expected "str"
tarvel.forced_mode(1)  # E: Too many arguments for "forced_mode"
tarvel.wiringPi_init(22)  # E: Too many arguments for "wiringPi_init"
label: str = tarvel.get_data()[0]  # E: Incompatible types in assignment
tarvel.get_data().temperature  # E: has no attribute "temperature"
tarvel.Sensor("/dev/i2c-1", "0x77")  # E: Argument 2 to "Sensor" has incompatible type "str"; expected "int"
tarvel.Sensor(iir_filter="off")  # E: Argument "iir_filter" to "Sensor" has incompatible type "str"; expected "int"
tarvel.Sensor("/dev/i2c-1", 0x77, 2)  # E: Too many positional arguments for "Sensor"
kelvin: int = tarvel.Sensor().read().temperature  # E: Incompatible types in assignment
tarvel.dew_point("20", 50)  # E: Argument 1 to "dew_point" has incompatible type "str"; expected "float"
tarvel.sea_level_pressure(100300, altitude=None)  # E: Argument "altitude" to "sea_level_pressure" has incompatible type "None"; expected "float"
tarvel.AirQuality(state=5)  # E: Argument "state" to "AirQuality" has incompatible type "int"
tarvel.AirQuality("/dev/i2c-1", 0x77, "/var/lib/tarvel")  # E: Too many positional arguments for "AirQuality"
tarvel.AirQuality().update(tarvel.get_data())  # E: Argument 1 to "update" of "AirQuality" has incompatible type
tarvel.AirQuality().update(tarvel.Sensor().read()).index  # E: has no attribute "index"
