"""How many examples a property-based test generates. On the host 200; under qemu-user, where each
example starts an interpreter of its own and that costs about a second, 40, and the explicit cases beside
the properties carry what depends on the target's word size and time width there."""
from hypothesis import HealthCheck, settings

from conftest import EMULATED

HOST_EXAMPLES = 200
EMULATED_EXAMPLES = 40

settings.register_profile("tarvel-host", max_examples=HOST_EXAMPLES, derandomize=True, deadline=None,
                          database=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("tarvel-emulated", settings.get_profile("tarvel-host"), max_examples=EMULATED_EXAMPLES)

# The settings of this run, as a decorator of the test.
PROFILE = settings.get_profile("tarvel-emulated" if EMULATED else "tarvel-host")
