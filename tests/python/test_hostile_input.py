"""Configuration inputs a careless or hostile caller may pass: none may hang, exhaust memory or
end the interpreter with anything but the documented one-line refusal."""

from __future__ import annotations

import os

import pytest

from _kestrin_impl import KestrinImpl


def test_bytes_that_are_not_utf8_raise_runtime_error_with_them_escaped(write_config, config):
    path = write_config("")
    with open(path, "wb") as out:
        out.write(b'{"cache": \xff\xfe}')
    with pytest.raises(RuntimeError) as raised:
        KestrinImpl(path)
    message = str(raised.value)
    assert message.startswith("[json.exception.parse_error")
    assert "\\xff" in message


@pytest.mark.parametrize("make_path, line", [
    (lambda tmp: "/dev/zero", "ERROR: Failed to open config file: /dev/zero"),
    (lambda tmp: _fifo(tmp), "ERROR: Failed to open config file: {path}"),
    (lambda tmp: _oversized(tmp), "ERROR: Config file is larger than 4194304 bytes: {path}"),
], ids=["device", "named-pipe-without-writer", "oversized"])
def test_files_that_are_no_configuration_end_with_one_line(tmp_path, construct_elsewhere,
                                                           make_path, line):
    path = make_path(tmp_path)
    done = construct_elsewhere(path)
    assert done.returncode == 1
    assert done.stderr == line.format(path=path) + "\n"


def _fifo(directory) -> str:
    path = str(directory / "config.fifo")
    os.mkfifo(path)
    return path


def _oversized(directory) -> str:
    path = directory / "big.json"
    path.write_bytes(b"{}" + b" " * (4 << 20))
    return str(path)


@pytest.mark.parametrize("change, line", [
    (lambda c: c["cache"].update(capacity=-(2 ** 63)),
     "capacity must be a number from 0 to 18446744073709551615"),
    (lambda c: c["cache"].update(num_of_quanta=128), "num_of_quanta must be from 1 to the capacity"),
    (lambda c: c["count_min_sketch"].update(error=1e-8),
     "count_min_sketch must have at most 1048576 or 16 x capacity counters, whichever is more"),
    (lambda c: c["blocks"].__setitem__(0, {"type": "fi\nfo\0", "initial_quanta": 4}),
     "ERROR: Unknown block type: fi\\x0afo\\x00"),
    (lambda c: c.update(blocks=[{"type": "fifo", "initial_quanta": 1}] * 8 +
                        [{"type": "fifo", "initial_quanta": 0}],
                        cache={**c["cache"], "num_of_blocks": 9}),
     "num_of_blocks must be at most 8"),
], ids=["negative-capacity", "quanta-above-capacity", "sketch-too-wide", "control-characters",
        "too-many-blocks"])
def test_settings_that_would_exhaust_or_garble_end_with_one_line(write_config, config,
                                                                 construct_elsewhere, change, line):
    change(config)
    done = construct_elsewhere(write_config(config))
    assert (done.returncode, done.stderr) == (1, line + "\n")


def test_capacity_that_cannot_be_allocated_raises_memory_error_naming_it(write_config, config):
    config["cache"]["capacity"] = 2 ** 40
    with pytest.raises(MemoryError, match=r"^cannot allocate \d+ bytes for "):
        KestrinImpl(write_config(config))
