"""The module and the class as Python sees them: members, docstrings, signatures, class traits,
and the module's initialisation (version check, re-import, sub-interpreters)."""

from __future__ import annotations

import ast
import copy
import glob
import json
import os
import pickle
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _kestrin_impl
from _kestrin_impl import KestrinImpl

SELF = "self: _kestrin_impl.KestrinImpl"
KEY = "typing.SupportsInt"
PAIR = "tuple[typing.SupportsFloat, typing.SupportsInt]"

# Every member in the order the class registers it, with its docstring's signature line.
METHOD_SIGNATURES = [
    ("__init__", f"({SELF}, arg0: str) -> None"),
    ("__getitem__", f"({SELF}, arg0: {KEY}) -> tuple[float, int]"),
    ("__setitem__", f"({SELF}, arg0: {KEY}, arg1: {PAIR}) -> None"),
    ("__delitem__", f"({SELF}, arg0: {KEY}) -> None"),
    ("__contains__", f"({SELF}, arg0: {KEY}) -> bool"),
    ("__len__", f"({SELF}) -> int"),
    ("__repr__", f"({SELF}) -> str"),
    ("popitem", f"({SELF}) -> tuple[int, tuple[float, int]]"),
    ("get", f"({SELF}, key: {KEY}, default: {PAIR} = (0.0, 0)) -> tuple[float, int]"),
    ("keys", f"({SELF}) -> list[int]"),
    ("values", f"({SELF}) -> list[tuple[float, int]]"),
    ("clear", f"({SELF}) -> None"),
    ("empty", f"({SELF}) -> bool"),
]
PROPERTIES = ["maxsize", "currsize"]
MEMBER_ORDER = [name for name, _ in METHOD_SIGNATURES[:12]] + PROPERTIES + ["empty"]


class TestModule:
    def test_docstring(self):
        assert _kestrin_impl.__doc__ == "Internal C++ implementation of The Kestrin"

    def test_only_member_is_the_class(self):
        public = [name for name in vars(_kestrin_impl) if not name.startswith("__")]
        assert public == ["KestrinImpl"]

    def test_reimport_in_one_interpreter_gives_the_same_module(self):
        script = ("import sys, _kestrin_impl as first\n"
                  "del sys.modules['_kestrin_impl']\n"
                  "import _kestrin_impl as second\n"
                  "print(first is second, second.KestrinImpl is first.KestrinImpl)\n")
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=60, check=True)
        assert done.stdout == "True True\n"

    def test_sub_interpreters_are_refused(self):
        # 3.13 returns the failure from run_string; 3.11 and 3.12 raise it as RunFailedError,
        # whose text is "<type>: <message>" (3.11 shows the type as "<class '<type>'>").
        script = ("import sys\n"
                  "if sys.version_info >= (3, 13):\n"
                  "    import _interpreters\n"
                  "    failure = _interpreters.run_string(_interpreters.create(), "
                  "'import _kestrin_impl')\n"
                  "    print(failure.type.__name__, failure.msg, sep='|')\n"
                  "else:\n"
                  "    import _xxsubinterpreters as interpreters\n"
                  "    try:\n"
                  "        interpreters.run_string(interpreters.create(), 'import _kestrin_impl')\n"
                  "    except interpreters.RunFailedError as failure:\n"
                  "        kind, message = str(failure).split(': ', 1)\n"
                  "        print(kind.removeprefix(\"<class '\").removesuffix(\"'>\"), message,"
                  " sep='|')\n")
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=60, check=True)
        assert done.stdout == ("ImportError|module _kestrin_impl does not support loading in "
                               "subinterpreters\n")


class TestClassTraits:
    def test_names_its_module_and_has_no_docstring(self):
        assert KestrinImpl.__module__ == "_kestrin_impl"
        assert KestrinImpl.__qualname__ == "KestrinImpl"
        assert KestrinImpl.__doc__ is None

    def test_members_are_registered_in_order(self):
        own = [name for name in vars(KestrinImpl) if name in MEMBER_ORDER]
        assert own == MEMBER_ORDER

    @pytest.mark.parametrize("name", ["__iter__", "__eq__", "__hash__", "__bool__"])
    def test_defines_no_protocol_of_its_own(self, name):
        assert name not in vars(KestrinImpl)

    def test_has_no_instance_dictionary(self, cache):
        assert not hasattr(cache, "__dict__")
        with pytest.raises(AttributeError):
            cache.anything = 1

    @pytest.mark.parametrize("copier", [pickle.dumps, copy.copy, copy.deepcopy],
                             ids=["pickle", "copy", "deepcopy"])
    def test_pickling_and_copying_are_refused(self, cache, copier):
        with pytest.raises(TypeError, match="cannot pickle '_kestrin_impl.KestrinImpl' object"):
            copier(cache)

    def test_may_be_subclassed(self, write_config, config):
        class Tracked(KestrinImpl):
            def __init__(self, path):
                super().__init__(path)
                self.__class__.built.append(path)

            def held(self, keys):
                return sum(key in self for key in keys)

        Tracked.built = []
        path = write_config(config)
        tracked = Tracked(path)
        tracked[5] = (1.0, 1)
        assert Tracked.built == [path]
        assert tracked.held([5, 6]) == 1
        assert isinstance(tracked, KestrinImpl)
        assert repr(tracked) == "FIFO: 4, FIFO: 4\n"

    def test_subclass_that_skips_the_base_init_cannot_be_created(self, write_config, config):
        class Forgetful(KestrinImpl):
            def __init__(self, path):
                pass

        with pytest.raises(TypeError) as raised:
            Forgetful(write_config(config))
        # The binding layer names the bound class whose __init__ was skipped.
        assert str(raised.value) == (
            "_kestrin_impl.KestrinImpl.__init__() must be called when overriding __init__")


class TestDocstrings:
    @pytest.mark.parametrize("name, signature", METHOD_SIGNATURES,
                             ids=[name for name, _ in METHOD_SIGNATURES])
    def test_method_docstring_is_its_signature_line(self, name, signature):
        text = "\n\nInitialize Pipeline cache with config file path" if name == "__init__" else ""
        assert getattr(KestrinImpl, name).__doc__ == f"{name}{signature}{text}\n"

    @pytest.mark.parametrize("name", PROPERTIES)
    def test_property_has_an_empty_docstring_and_a_getter_signature(self, name):
        prop = vars(KestrinImpl)[name]
        assert isinstance(prop, property)
        assert prop.__doc__ == ""
        assert prop.fget.__doc__ == f"({SELF}) -> int\n"
        assert prop.fset is None

    def test_refused_call_names_the_signature_and_the_arguments(self, cache):
        with pytest.raises(TypeError) as raised:
            cache.__contains__("7")
        assert str(raised.value) == (
            "__contains__(): incompatible function arguments. The following argument types are "
            f"supported:\n    1. ({SELF}, arg0: {KEY}) -> bool\n\n"
            f"Invoked with: {cache!r}, '7'")

    def test_refused_construction_says_constructor(self):
        with pytest.raises(TypeError) as raised:
            KestrinImpl(3)
        assert str(raised.value) == (
            "__init__(): incompatible constructor arguments. The following argument types are "
            "supported:\n    1. _kestrin_impl.KestrinImpl(arg0: str)\n\nInvoked with: 3")


def _runtime_signature(name: str) -> str:
    member = vars(KestrinImpl)[name]
    doc = member.fget.__doc__ if isinstance(member, property) else member.__doc__
    return doc.splitlines()[0]


@pytest.fixture(scope="module")
def stub() -> ast.ClassDef:
    path = Path(_kestrin_impl.__file__).with_name("_kestrin_impl.pyi")
    tree = ast.parse(path.read_text())
    assert ast.get_docstring(tree) == _kestrin_impl.__doc__
    return next(node for node in tree.body
                if isinstance(node, ast.ClassDef) and node.name == "KestrinImpl")


class TestStub:
    """The typed stub installed beside the module describes the same members."""

    def test_lists_every_member(self, stub):
        names = [node.name for node in stub.body if isinstance(node, ast.FunctionDef)]
        assert sorted(names) == sorted(MEMBER_ORDER)

    def test_parameters_and_types_match_the_signatures(self, stub):
        for node in stub.body:
            if not isinstance(node, ast.FunctionDef):
                continue
            arguments = node.args.posonlyargs + node.args.args
            parameters = [f"{a.arg}: {ast.unparse(a.annotation)}" for a in arguments[1:]]
            defaults = [ast.unparse(d) for d in node.args.defaults]
            for index, default in enumerate(defaults, len(parameters) - len(defaults)):
                parameters[index] += f" = {default}"
            shown = ", ".join([SELF, *parameters])
            stubbed = f"{node.name}({shown}) -> {ast.unparse(node.returns)}"
            expected = _runtime_signature(node.name)
            if node.name in PROPERTIES:
                expected = node.name + expected
            if node.name == "__init__":
                # The stub also names the byte strings the path may be given as.
                stubbed = stubbed.replace("str | bytes | bytearray", "str")
            assert stubbed == expected


def _other_python() -> str | None:
    """A CPython 3 interpreter of another minor version than this one, preferably 3.12."""
    candidates = [os.environ.get("KESTRIN_OTHER_PYTHON", "")]
    for minor in (12, 11, 14):
        candidates += [f"/usr/bin/python3.{minor}",
                       *sorted(glob.glob(os.path.expanduser(f"~/.pyenv/versions/3.{minor}*/bin/"
                                                            f"python3.{minor}")))]
    for candidate in candidates:
        if not candidate or not os.access(candidate, os.X_OK):
            continue
        probe = subprocess.run([candidate, "-c", "import sys; print(sys.version_info[:2])"],
                               capture_output=True, text=True, timeout=60)
        if probe.returncode == 0 and probe.stdout.strip() != str(sys.version_info[:2]):
            return candidate
    return None


LOAD_BY_PATH = """
import importlib.machinery, importlib.util, json, os, sys
path, lazy = sys.argv[1], sys.argv[2] == "lazy"
if lazy:
    sys.setdlopenflags(os.RTLD_LAZY)
loader = importlib.machinery.ExtensionFileLoader("_kestrin_impl", path)
spec = importlib.util.spec_from_file_location("_kestrin_impl", path, loader=loader)
try:
    importlib.util.module_from_spec(spec)
    outcome = {"error": None}
except ImportError as error:
    outcome = {"error": type(error).__name__, "message": str(error)}
outcome["version"] = sys.version
print(json.dumps(outcome))
"""


def _mismatch(outcome: dict) -> str:
    """The module's own refusal of the interpreter that loaded it."""
    built_for = "%d.%d" % sys.version_info[:2]
    return (f"Python version mismatch: module was compiled for Python {built_for}, but the "
            f"interpreter version is incompatible: {outcome['version']}.")


@pytest.fixture(scope="module")
def other_python() -> str:
    found = _other_python()
    if found is None:
        pytest.skip("no CPython 3 interpreter of another version on this machine")
    return found


class TestVersionCheck:
    """The module built here, loaded by an interpreter of another version."""

    def _load(self, python: str, binding: str) -> dict:
        done = subprocess.run([python, "-c", LOAD_BY_PATH, _kestrin_impl.__file__, binding],
                              capture_output=True, text=True, timeout=60, check=True)
        return json.loads(done.stdout)

    def test_import_does_not_find_a_module_built_for_another_version(self, other_python):
        folder = os.path.dirname(_kestrin_impl.__file__)
        done = subprocess.run(
            [other_python, "-c", f"import sys; sys.path.insert(0, {folder!r}); import _kestrin_impl"],
            capture_output=True, text=True, timeout=60)
        assert done.returncode == 1
        assert done.stderr.splitlines()[-1] == (
            "ModuleNotFoundError: No module named '_kestrin_impl'")

    def test_loading_by_path_eagerly_fails(self, other_python):
        # Loaded eagerly, the library of a newer version names interpreter functions the other
        # lacks (or has dropped), and the loader refuses it before the module's own check can
        # run; where it names none (as a 3.11 module in 3.12), that check refuses it.
        outcome = self._load(other_python, "eager")
        assert outcome["error"] == "ImportError"
        message = outcome["message"]
        assert re.search(r"undefined symbol: _?Py\w+", message) or message == _mismatch(outcome)

    def test_lazily_loaded_module_refuses_the_interpreter_version(self, other_python):
        outcome = self._load(other_python, "lazy")
        assert outcome["error"] == "ImportError"
        assert outcome["message"] == _mismatch(outcome)
