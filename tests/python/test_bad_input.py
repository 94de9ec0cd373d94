"""Any arguments to the module's five functions, property-based.

Each example runs in a process of its own under the simulator, because a device or sensor failure ends
the process by design. Its outcome must be one of those the module promises: the function's result; the
parser's exception (with the function's message for init and set_timezone); or the end of the process
with status 255 after the perror line of a known step. Never a signal, another status, or a traceback.
"""
import ast
import pickle
import re
import sys

import pytest
from hypothesis import given, settings, strategies as st

from conftest import run_python_under_sim
from property_profile import PROFILE

CLOCK = ["--virtual-clock", "2023-05-17T12:03:09Z"]
INT_MIN, INT_MAX = -(2**31), 2**31 - 1

INIT_MESSAGE = b"Wrong arguments in init, string i2c_port, int i2c_addr\n"
TZ_MESSAGE = b"Wrong arguments in set_timezone, string timezone"

# The steps that end the process, and the lines the transport prints before a step's own.
TRANSPORT_STEPS = {"zelk_read register", "zelk_read data", "zelk_write"}
FINAL_STEPS = {
    "init": {"i2c_open", "i2c_set_addr", "initialize BME68X"},
    "forced_mode": {"set BME68X config", "bme68x_set_heatr_conf"},
    "get_data": {"bme68x_set_op_mode", "bme68x_get_data"},
}

# Reads the call from standard input; "prepared" runs a good init and forced_mode first.
CHILD = """
import pickle, sys, tarvel
name, args, kwargs, prepared = pickle.loads(sys.stdin.buffer.read())
if prepared:
    tarvel.init("/dev/i2c-1", 0x77)
    tarvel.forced_mode()
try:
    result = getattr(tarvel, name)(*args, **kwargs)
except Exception as error:
    print("RAISED", type(error).__name__, flush=True)
else:
    print("RESULT", repr(result), flush=True)
"""

values = st.one_of(
    st.integers(),
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from([0, 0x76, 0x77, 0x7F, 0x80, -1, INT_MAX, INT_MAX + 1, INT_MIN, INT_MIN - 1, 2**64, True]),
    st.text(max_size=20),
    st.sampled_from(["", "/dev/i2c-1", "/dev/i2c-1\0", "a\0b", "\0", "TZ", "TZ=UTC0", "TZ=Asia/Tokyo",
                     "\ud800", "/nonexistent/i2c", ".", "/"]),
    st.binary(max_size=20),
    st.floats(allow_nan=True, allow_infinity=True),
    st.none(),
    st.lists(st.integers(0, 255), max_size=3),
)
strings = st.one_of(st.text(max_size=20), st.sampled_from(["", "/dev/i2c-1", "/dev/i2c-1\0", "a\0b", "\0",
                                                          "TZ", "TZ=UTC0", "TZ=Asia/Tokyo", "\ud800", "."]))
ints = st.one_of(st.integers(), st.sampled_from([0x76, 0x77, 0x80, -1, INT_MAX + 1, INT_MIN - 1]))
# Half the calls have the right number of arguments of the right kinds, so that the values themselves
# (huge numbers, NUL characters, paths, zones) reach the functions and not only the type checks.
well_typed_args = {
    "init": st.tuples(strings, ints),
    "wiringPi_init": st.just(()),
    "set_timezone": st.tuples(strings),
    "forced_mode": st.just(()),
    "get_data": st.lists(values, max_size=2).map(tuple),
}
names = st.sampled_from(sorted(well_typed_args))
any_calls = st.tuples(names, st.lists(values, max_size=3).map(tuple),
                      st.one_of(st.just({}), st.dictionaries(st.sampled_from(["i2c_port", "i2c_addr", "timezone", "x"]),
                                                             values, min_size=1, max_size=1)),
                      st.booleans())
well_typed_calls = names.flatmap(lambda name: st.tuples(st.just(name), well_typed_args[name], st.just({}),
                                                        st.booleans()))


def parse_error(formats, args):
    """The exception name PyArg_ParseTuple raises for args against formats ("s" or "i" each), or None."""
    if len(args) != len(formats):
        return "TypeError"
    for form, value in zip(formats, args):
        if form == "s":
            if not isinstance(value, str):
                return "TypeError"
            try:
                value.encode("utf-8")
            except UnicodeEncodeError:
                return "UnicodeEncodeError"
            if "\0" in value:
                return "ValueError"
        else:
            if not isinstance(value, int):
                return "TypeError"
            if not INT_MIN <= value <= INT_MAX:
                return "OverflowError"
    return None


def perror_names(stderr):
    return [line.partition(": ")[0] for line in stderr.decode(errors="replace").splitlines()]


def expected_result(name, args):
    return {
        "init": repr("Initialized I2C and BME68X"),
        "wiringPi_init": repr("Initialized GPIO Pins\nRED = 22, YLW = 27, GRN 17, BUZ = 16"),
        "set_timezone": repr("set timezone"),
        "forced_mode": repr("BME68X set to FORCED_MODE"),
    }.get(name)


def check_outcome(name, args, kwargs, prepared, result):
    out, err = result.stdout, result.stderr
    assert result.returncode in (0, 255), f"status {result.returncode}, stderr {err!r}"
    assert b"Traceback" not in err and b"Fatal Python error" not in err, err
    # The module's own message for set_timezone has no line end, so the verdict may follow it on its line.
    verdict = re.search(rb"(RAISED|RESULT) (.*)$", out, re.M)

    # What the interpreter or the parser refuses, before any hardware is touched.
    if kwargs:
        refusal = "TypeError"
    elif name in ("wiringPi_init", "forced_mode") and args:
        refusal = "TypeError"
    elif name == "init":
        refusal = parse_error("si", args)
    elif name == "set_timezone":
        refusal = parse_error("s", args)
    else:
        refusal = None
    message = {"init": INIT_MESSAGE, "set_timezone": TZ_MESSAGE}.get(name) if not kwargs else None

    if refusal is not None:
        assert result.returncode == 0 and err == b"", err
        assert verdict and verdict.group(1) == b"RAISED", out
        assert verdict.group(2).decode() == refusal, out
        assert (message is not None and message in out) == (message is not None), out
        return "refused"
    assert INIT_MESSAGE not in out and TZ_MESSAGE not in out, out

    if result.returncode == 255:
        names = perror_names(err)
        assert name in FINAL_STEPS, f"{name} ended the process: {err!r}"
        assert names and names[-1] in FINAL_STEPS[name], err
        assert set(names[:-1]) <= TRANSPORT_STEPS, err
        assert not verdict, out
        return "ended"
    assert err == b"", err
    assert verdict and verdict.group(1) == b"RESULT", out
    if name == "get_data":
        reading = ast.literal_eval(verdict.group(2).decode())
        assert len(reading) == 11 and all(isinstance(v, int) for v in reading[:6] + [reading[10]])
        assert all(isinstance(v, float) for v in reading[6:10]) and 0 <= reading[10] <= 255
    else:
        assert verdict.group(2).decode() == expected_result(name, args), out
    return "returned"



def outcome_of(call):
    """How the call ended in a process of its own: "refused", "ended" or "returned", once checked."""
    name, args, kwargs, prepared = call
    result = run_python_under_sim(CLOCK, CHILD, input=pickle.dumps(call), timeout=60)
    return check_outcome(name, args, kwargs, prepared, result)


# Always tried, whatever the profile generates, each with the way it must end: the numbers where a C long
# of 32 bits (armhf) and one of 64 (arm64, x86_64) part ways on the way to init's int, and the calls that
# take or read the time, whose time_t is 32 or 64 bits wide on the target's interpreter.
EXPLICIT_CALLS = [
    (("init", ("/dev/i2c-1", 0x77), {}, False), "returned"),
    (("init", ("/dev/i2c-1", INT_MAX), {}, False), "ended"),
    (("init", ("/dev/i2c-1", INT_MIN), {}, False), "ended"),
    (("init", ("/dev/i2c-1", INT_MAX + 1), {}, False), "refused"),
    (("init", ("/dev/i2c-1", INT_MIN - 1), {}, False), "refused"),
    (("init", ("/dev/i2c-1", 2**32 + 0x77), {}, False), "refused"),
    (("init", ("/dev/i2c-1", -(2**32) + 0x76), {}, False), "refused"),
    (("init", ("/dev/i2c-1", 2**63 - 1), {}, False), "refused"),
    (("init", ("/dev/i2c-1", 2**64 + 0x77), {}, False), "refused"),
    (("init", ("/dev/i2c-1\0", 0x77), {}, False), "refused"),
    (("init", ("\ud800", 0x77), {}, False), "refused"),
    (("init", (), {"i2c_port": "/dev/i2c-1"}, False), "refused"),
    (("wiringPi_init", (), {}, False), "returned"),
    (("set_timezone", ("TZ=Asia/Tokyo",), {}, True), "returned"),
    (("set_timezone", ("",), {}, False), "returned"),
    (("forced_mode", (), {}, False), "ended"),
    (("get_data", (), {}, True), "returned"),
    (("get_data", (), {}, False), "ended"),
]


def call_id(call):
    name, args, kwargs, prepared = call
    shown = ", ".join([*map(repr, args), *(f"{k}={v!r}" for k, v in kwargs.items())])
    return f"{name}({shown}){' prepared' if prepared else ''}"


@pytest.mark.parametrize("call, kind", EXPLICIT_CALLS, ids=[call_id(call) for call, _ in EXPLICIT_CALLS])
def test_the_edges_of_word_size_and_time_width_end_as_promised(call, kind):
    assert outcome_of(call) == kind


# The two properties share the profile's examples: calls with any arguments, which the parser mostly
# refuses, and calls with arguments of the right kinds, whose values reach the functions.
SHARE = settings(PROFILE, max_examples=PROFILE.max_examples // 2)


def run_property(calls):
    outcomes = {}

    @SHARE
    @given(calls)
    def ends_as_promised(call):
        kind = outcome_of(call)
        outcomes[kind] = outcomes.get(kind, 0) + 1

    ends_as_promised()
    print(f"hypothesis examples: {sum(outcomes.values())} {outcomes}", file=sys.stderr)
    return outcomes


def test_any_arguments_give_a_result_an_exception_or_the_promised_exit():
    outcomes = run_property(any_calls)
    assert "refused" in outcomes, outcomes


def test_well_typed_arguments_give_a_result_an_exception_or_the_promised_exit():
    # The examples must have reached each way a call can end.
    assert set(run_property(well_typed_calls)) == {"refused", "ended", "returned"}
