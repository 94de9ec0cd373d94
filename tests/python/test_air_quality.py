"""The derived values: dew point, absolute humidity, sea-level pressure."""
import math
import sys

import pytest

from conftest import BUILD_DIR

sys.path.insert(0, str(BUILD_DIR))
import tarvel  # noqa: E402


@pytest.mark.parametrize("call, value, within", [
    # Sonntag's constants: the worked values of the Magnus form's usual references.
    (lambda: tarvel.dew_point(25, 10), -8.77, 0.005),
    (lambda: tarvel.dew_point(50, 90), 47.90, 0.005),
    (lambda: tarvel.dew_point(temperature=-10.0, humidity=100), -10.0, 1e-9),
    (lambda: tarvel.absolute_humidity(22, 50), 9.68, 0.005),
    (lambda: tarvel.absolute_humidity(25, 60), 13.78, 0.005),
    (lambda: tarvel.absolute_humidity(30, 0), 0.0, 0),
    # The standard atmosphere of 1976 has 898.746 hPa at 1000 m.
    (lambda: tarvel.sea_level_pressure(89874.6, 1000), 101325, 1),
    (lambda: tarvel.sea_level_pressure(101325, 0), 101325, 1e-9),
    (lambda: tarvel.sea_level_pressure(100300, 150, temperature=15), 102097, 1),
    (lambda: tarvel.sea_level_pressure(pressure=100300, altitude=150, temperature=None), 102103, 1),
    # Below the sea the pressure is higher than at sea level.
    (lambda: tarvel.sea_level_pressure(107478, -500), 101325, 1),
])
def test_derived_values_give_the_worked_values(call, value, within):
    result = call()
    assert type(result) is float
    assert result == pytest.approx(value, abs=within)


@pytest.mark.parametrize("call, exception, text", [
    (lambda: tarvel.dew_point(20, 0), ValueError, "humidity must be above 0 and at most 100 %, not 0"),
    (lambda: tarvel.dew_point(20, 0.0), ValueError, "humidity must be above 0 and at most 100 %, not 0.0"),
    (lambda: tarvel.dew_point(20, 101), ValueError, "humidity must be above 0 and at most 100 %, not 101"),
    (lambda: tarvel.dew_point(20, math.nan), ValueError, "humidity must be above 0 and at most 100 %, not nan"),
    (lambda: tarvel.dew_point(20, 10**400), ValueError,
     "humidity must be above 0 and at most 100 %, not " + str(10**400)),
    (lambda: tarvel.dew_point(math.nan, 50), ValueError,
     "temperature must be finite and above -243.12 (degrees Celsius), not nan"),
    (lambda: tarvel.dew_point(-250, 50), ValueError,
     "temperature must be finite and above -243.12 (degrees Celsius), not -250"),
    (lambda: tarvel.dew_point("20", 50), TypeError, "temperature must be a number, not '20'"),
    (lambda: tarvel.dew_point(20, None), TypeError, "humidity must be a number, not None"),
    (lambda: tarvel.dew_point(20), TypeError, None),
    (lambda: tarvel.absolute_humidity(20, 101), ValueError, "humidity must be 0 to 100 %, not 101"),
    (lambda: tarvel.absolute_humidity(20, -0.5), ValueError, "humidity must be 0 to 100 %, not -0.5"),
    (lambda: tarvel.absolute_humidity(math.inf, 50), ValueError,
     "temperature must be finite and above -243.12 (degrees Celsius), not inf"),
    (lambda: tarvel.sea_level_pressure(100000, 9001), ValueError, "altitude must be -500 to 9000 (metres), not 9001"),
    (lambda: tarvel.sea_level_pressure(100000, -500.5), ValueError,
     "altitude must be -500 to 9000 (metres), not -500.5"),
    (lambda: tarvel.sea_level_pressure(100000, math.nan), ValueError,
     "altitude must be -500 to 9000 (metres), not nan"),
    (lambda: tarvel.sea_level_pressure(100000, "150"), TypeError, "altitude must be a number, not '150'"),
    (lambda: tarvel.sea_level_pressure(0, 150), ValueError, "pressure must be finite and above 0 (pascals), not 0"),
    (lambda: tarvel.sea_level_pressure(math.inf, 150), ValueError,
     "pressure must be finite and above 0 (pascals), not inf"),
    (lambda: tarvel.sea_level_pressure(100000, 150, -274), ValueError,
     "temperature must be finite and above -273.15 (degrees Celsius), not -274"),
    (lambda: tarvel.sea_level_pressure(100000, -500, -271), ValueError,
     "temperature -271 at altitude -500 leaves no air column down to sea level"),
    (lambda: tarvel.sea_level_pressure(100000, 150, "15"), TypeError, "temperature must be a number, not '15'"),
])
def test_derived_values_refuse_what_their_formulas_do_not_hold_for(call, exception, text):
    with pytest.raises(exception) as raised:
        call()
    if text is not None:
        assert str(raised.value) == text
