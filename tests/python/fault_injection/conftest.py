"""The fault-injection run's marker: `-m "not faults"` leaves it out."""


def pytest_configure(config):
    config.addinivalue_line("markers", "faults: the shared tier's fault-injection run across "
                                       "network namespaces (needs root and ip netns)")
