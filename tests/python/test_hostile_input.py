"""What a careless or hostile configuration does to the interpreter: the engine's refusals are its
own tests'; here, what Python sees of them."""

from __future__ import annotations

import os

import pytest

from _kestrin_impl import KestrinImpl


def test_bytes_that_are_not_utf8_raise_runtime_error_with_them_escaped(write_config):
    path = write_config("")
    with open(path, "wb") as out:
        out.write(b'{"cache": \xff\xfe}')
    with pytest.raises(RuntimeError) as raised:
        KestrinImpl(path)
    message = str(raised.value)
    assert message.startswith("[json.exception.parse_error")
    assert "\\xff" in message


def test_named_pipe_without_writer_ends_with_one_line_instead_of_hanging(tmp_path,
                                                                         construct_elsewhere):
    path = str(tmp_path / "config.fifo")
    os.mkfifo(path)
    done = construct_elsewhere(path)
    assert (done.returncode, done.stderr) == (1, f"ERROR: Failed to open config file: {path}\n")


def test_control_characters_reach_standard_error_escaped(write_config, config,
                                                         construct_elsewhere):
    config["blocks"][0]["type"] = "fi\nfo\0"
    done = construct_elsewhere(write_config(config))
    assert (done.returncode, done.stderr) == (1, "ERROR: Unknown block type: fi\\x0afo\\x00\n")


def test_capacity_that_cannot_be_allocated_raises_memory_error_naming_it(write_config, config):
    config["cache"]["capacity"] = 2 ** 40
    with pytest.raises(MemoryError, match=r"^cannot allocate \d+ bytes for "):
        KestrinImpl(write_config(config))
