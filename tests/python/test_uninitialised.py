"""An instance whose __init__ never ran, or failed: every member refuses it with TypeError."""

from __future__ import annotations

import pytest

from _kestrin_impl import KestrinImpl

MESSAGE = ("_kestrin_impl.KestrinImpl.__init__() was not called on this instance: it holds "
           "no cache")


class Subclass(KestrinImpl):
    pass


def _new_exact():
    return KestrinImpl.__new__(KestrinImpl)


def _new_subclass():
    return Subclass.__new__(Subclass)


def _failed_init():
    instance = KestrinImpl.__new__(KestrinImpl)
    with pytest.raises(ValueError):
        instance.__init__("no\0file")
    return instance


@pytest.fixture(params=[_new_exact, _new_subclass, _failed_init],
                ids=["new", "subclass-new", "failed-init"])
def uninitialised(request):
    return request.param()


def _set(c, value):
    c[1] = value


def _delete(c):
    del c[1]


MEMBERS = [
    ("getitem", lambda c: c[1]),
    ("getitem-large-key", lambda c: c[2**63]),
    ("getitem-refused-key", lambda c: c["1"]),
    ("setitem", lambda c: _set(c, (1.0, 1))),
    ("setitem-converted-pair", lambda c: _set(c, [1, 1])),
    ("delitem", _delete),
    ("contains", lambda c: 1 in c),
    ("contains-refused-key", lambda c: "1" in c),
    ("len", len),
    ("bool", bool),
    ("repr", repr),
    ("str", str),
    ("popitem", lambda c: c.popitem()),
    ("get", lambda c: c.get(1)),
    ("get-default", lambda c: c.get(1, (2.0, 2))),
    ("keys", lambda c: c.keys()),
    ("values", lambda c: c.values()),
    ("clear", lambda c: c.clear()),
    ("empty", lambda c: c.empty()),
    ("maxsize", lambda c: c.maxsize),
    ("currsize", lambda c: c.currsize),
    ("explicit-getitem", lambda c: c.__getitem__(1)),
    ("explicit-setitem", lambda c: c.__setitem__(1, (1.0, 1))),
    ("explicit-contains", lambda c: c.__contains__(1)),
    ("explicit-len", lambda c: c.__len__()),
    ("unbound-getitem", lambda c: type(c).__getitem__(c, 1)),
]


@pytest.mark.parametrize("use", [use for _, use in MEMBERS], ids=[name for name, _ in MEMBERS])
def test_every_member_raises_type_error_naming_init(uninitialised, use):
    for _ in range(2):
        with pytest.raises(TypeError) as raised:
            use(uninitialised)
        assert str(raised.value) == MESSAGE


def test_init_after_new_gives_a_working_cache(write_config, config):
    instance = KestrinImpl.__new__(KestrinImpl)
    with pytest.raises(TypeError):
        instance[1] = (1.0, 1)
    instance.__init__(write_config(config))
    instance[1] = (1.0, 1)
    assert instance[1] == (1.0, 1) and 1 in instance and len(instance) == 1
    assert repr(instance) == "FIFO: 4, FIFO: 4\n"
