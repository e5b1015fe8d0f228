"""KestrinImpl(path): the path argument, and every way a configuration is refused."""

from __future__ import annotations

import copy
import pathlib

import pytest

from _kestrin_impl import KestrinImpl

LIBRARY = "ERROR: Failed to read cache config: [json.exception."


class TestPathArgument:
    @pytest.mark.parametrize("convert", [str, lambda p: p.encode(), lambda p: bytearray(p.encode())],
                             ids=["str", "bytes", "bytearray"])
    def test_accepted_forms_read_the_same_file(self, write_config, config, convert):
        config["blocks"][0]["initial_quanta"] = 2
        config["blocks"][1]["initial_quanta"] = 6
        cache = KestrinImpl(convert(write_config(config)))
        assert repr(cache) == "FIFO: 2, FIFO: 6\n"
        assert cache.maxsize == 64

    @pytest.mark.parametrize("convert", [pathlib.Path, lambda p: memoryview(p.encode()),
                                         lambda p: None, lambda p: 7, lambda p: [p]],
                             ids=["pathlike", "memoryview", "None", "int", "list"])
    def test_other_types_are_refused(self, write_config, config, convert):
        with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
            KestrinImpl(convert(write_config(config)))

    def test_text_that_cannot_be_encoded_is_refused(self):
        with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
            KestrinImpl("config-\udc80.json")

    @pytest.mark.parametrize("encode", [False, True], ids=["str", "bytes"])
    def test_embedded_nul_byte_raises_value_error(self, write_config, config, encode):
        path = write_config(config) + "\0ignored"
        with pytest.raises(ValueError, match="^embedded null byte$"):
            KestrinImpl(path.encode() if encode else path)

    @pytest.mark.parametrize("count", [0, 2])
    def test_wrong_number_of_arguments_is_refused(self, write_config, config, count):
        with pytest.raises(TypeError, match="incompatible constructor arguments"):
            KestrinImpl(*[write_config(config)] * count)


class TestTextThatIsNotAConfiguration:
    @pytest.mark.parametrize("text, prefix", [
        ("{ \"cache\": ", "[json.exception.parse_error.101]"),
        ("", "[json.exception.parse_error.101]"),
        ("{} // comment", "[json.exception.parse_error.101]"),
        ("[1, 2]", "[json.exception.type_error.305]"),
        ("\"text\"", "[json.exception.type_error.305]"),
    ], ids=["truncated", "empty", "comment", "array", "string"])
    def test_raises_runtime_error_with_the_library_message(self, write_config, text, prefix):
        with pytest.raises(RuntimeError) as raised:
            KestrinImpl(write_config(text))
        assert str(raised.value).startswith(prefix)


def _set(section, key, value):
    def change(config):
        config[section][key] = value
    return change


def _drop(section, key):
    def change(config):
        del config[section][key]
    return change


def _text(text):
    def change(config):
        return text
    return change


def _blocks(num_of_blocks, *quanta, type_="fifo"):
    def change(config):
        config["cache"]["num_of_blocks"] = num_of_blocks
        config["blocks"] = [{"type": type_, "initial_quanta": q} for q in quanta]
    return change


# (id, change to the base configuration, the one line on standard error): one row for each way a
# configuration ends the interpreter; the rules themselves are the engine's tests'. A change that
# returns text replaces the whole file with it.
CONFIGURATION_FAILURES = [
    ("rule-of-the-cache", _set("cache", "num_of_quanta", 6), "num_of_quanta is not a power of 2"),
    ("library-error", _drop("cache", "capacity"),
     LIBRARY + "type_error.302] type must be number, but is null"),
    ("top-level-null", _text("null"),
     LIBRARY + "type_error.302] type must be number, but is null"),
    ("rule-of-the-controller", _blocks(1, 8), "num_of_blocks must be 2 or higher"),
]


class TestConfigurationFailures:
    """Each ends the interpreter with exit status 1 and one line on standard error."""

    @pytest.mark.parametrize("change, message", [row[1:] for row in CONFIGURATION_FAILURES],
                             ids=[row[0] for row in CONFIGURATION_FAILURES])
    def test_ends_the_process_with_one_line(self, write_config, config, construct_elsewhere,
                                            change, message):
        changed = copy.deepcopy(config)
        text = change(changed)
        done = construct_elsewhere(write_config(changed if text is None else text))
        assert (done.returncode, done.stderr, done.stdout) == (1, message + "\n", "")

    def test_missing_file_gets_the_open_message(self, tmp_path, construct_elsewhere):
        path = str(tmp_path / "absent.json")
        done = construct_elsewhere(path)
        assert (done.returncode, done.stderr, done.stdout) == (
            1, f"ERROR: Failed to open config file: {path}\n", "")

    def test_base_configuration_builds(self, write_config, config, construct_elsewhere):
        done = construct_elsewhere(write_config(config))
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "constructed\n")
