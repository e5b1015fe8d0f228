"""What the shared tier writes to Redis: call keys as digests every process computes alike, and
values as signed payloads that are checked before anything is decoded."""

from __future__ import annotations

import enum
import hashlib
import hmac
import json
import pickle
import types
from typing import Any, Protocol

from kestrin._keys import KEYWORD_MARK
from kestrin._single_flight import MISSING

_SIGNED = b"k1s"
_PLAIN = b"k1p"
_MAC_SIZE = hashlib.sha256().digest_size
MIN_SIGNING_KEY = 16


class Serializer(Protocol):
    def dumps(self, value: Any, /) -> bytes | str: ...
    def loads(self, data: bytes, /) -> Any: ...


class Unencodable(Exception):
    """A key with no writing that means the same in every process."""


# Pickled by their qualified name, which names the same object in every process.
_BY_NAME: tuple[type, ...] = (type, types.FunctionType, types.BuiltinFunctionType, enum.Enum)


def key_digest(key: object) -> str | None:
    """A digest of the call key that is the same in every process, or None for a key that has
    none: hash() is not (string hashes are salted per process), so the key is written out
    canonically and hashed with SHA-256."""
    parts: list[bytes] = []
    try:
        _canonical(key, parts)
    except Unencodable:
        return None
    return hashlib.sha256(b"".join(parts)).hexdigest()


def _canonical(key: Any, out: list[bytes]) -> None:
    if key is KEYWORD_MARK:
        # The mark between positional and keyword arguments in a call key.
        out.append(b"K")
        return
    kind: Any = type(key)
    # Keys equal in the local cache must be equal here too: True == 1 == 1.0.
    if kind is bool or (kind is float and key.is_integer()):
        key, kind = int(key), int
    if key is None:
        out.append(b"N")
    elif kind is int:
        out.append(b"i%d;" % key)
    elif kind is float:
        out.append(b"f" + key.hex().encode() + b";")
    elif kind is str:
        data = key.encode("utf-8", "surrogatepass")
        out.append(b"s%d:" % len(data) + data)
    elif kind is bytes:
        out.append(b"b%d:" % len(key) + key)
    elif kind is tuple:
        out.append(b"(")
        for item in key:
            _canonical(item, out)
        out.append(b")")
    elif kind is frozenset:
        items = []
        for item in key:
            encoded: list[bytes] = []
            _canonical(item, encoded)
            items.append(b"".join(encoded))
        out.append(b"{" + b"".join(sorted(items)) + b"}")
    elif kind.__eq__ is object.__eq__ and not isinstance(key, _BY_NAME):
        # Equal only to itself: no object of another process is the same key.
        raise Unencodable
    else:
        try:
            data = pickle.dumps(key, protocol=5)
        except Exception as error:
            raise Unencodable from error
        out.append(b"p%d:" % len(data) + data)


def serializer_of(serializer: str | Serializer, signing_key: bytes | None) -> Serializer:
    """The dumps/loads pair a serializer setting names. Only one whose loads cannot run code
    reads unsigned payloads: json, or an object that says so with loads_runs_no_code = True."""
    if isinstance(serializer, str):
        if serializer not in ("pickle", "json"):
            raise TypeError(f'serializer must be "pickle", "json" or an object with dumps and '
                            f'loads, not {serializer!r}')
        serializer = _Pickle if serializer == "pickle" else json
    elif not (callable(getattr(serializer, "dumps", None))
              and callable(getattr(serializer, "loads", None))):
        raise TypeError(f'serializer must be "pickle", "json" or an object with dumps and loads, '
                        f'not {serializer!r}')
    safe = serializer is json or getattr(serializer, "loads_runs_no_code", False) is True
    if signing_key is None and not safe:
        name = getattr(serializer, "__name__", type(serializer).__name__).strip("_").lower()
        raise ValueError(f"serializer {name} needs a signing_key: its loads may run code, so "
                         f"nothing unsigned is decoded (a serializer that cannot run code says so "
                         f"with loads_runs_no_code = True)")
    return serializer


class _Pickle:
    @staticmethod
    def dumps(value: Any) -> bytes:
        return pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)

    @staticmethod
    def loads(data: bytes) -> Any:
        return pickle.loads(data)


def _alike(decoded: Any, value: Any) -> bool:
    """Whether decoded is value, type for type."""
    if type(decoded) is not type(value):
        return False
    if type(value) is list:
        return len(decoded) == len(value) and all(map(_alike, decoded, value))
    if type(value) is dict:
        return len(decoded) == len(value) and all(
            _alike(k, j) and _alike(v, w) for (k, v), (j, w) in zip(decoded.items(), value.items()))
    return bool(decoded == value or (decoded != decoded and value != value))


class PayloadCodec:
    """Values to payloads and back. With a signing key every payload carries an HMAC-SHA256 of
    its Redis key and body, checked with a constant-time compare before the body is decoded; a
    payload copied under another key fails the check too."""

    __slots__ = ("_serializer", "_signing_key")

    def __init__(self, serializer: Serializer, signing_key: bytes | None) -> None:
        self._serializer = serializer
        self._signing_key = signing_key

    def _mac(self, redis_key: str, body: bytes) -> bytes:
        assert self._signing_key is not None
        return hmac.new(self._signing_key, redis_key.encode() + b"\0" + body, hashlib.sha256).digest()

    def encode(self, redis_key: str, value: Any) -> bytes:
        """The payload of value; raises ValueError for a value json would bring back otherwise
        (a tuple as a list, int dict keys as str), which is then not shared."""
        body = self._serializer.dumps(value)
        if isinstance(body, str):
            body = body.encode()
        if self._serializer is json and not _alike(json.loads(body), value):
            raise ValueError("json does not bring this value back as it is")
        if self._signing_key is None:
            return _PLAIN + body
        return _SIGNED + self._mac(redis_key, body) + body

    def decode(self, redis_key: str, payload: bytes) -> Any:
        """The value, or MISSING for a payload that is not one of ours, is badly signed or does not
        decode."""
        if self._signing_key is None:
            if not payload.startswith(_PLAIN):
                return MISSING
            body = payload[len(_PLAIN):]
        else:
            mac = payload[len(_SIGNED):len(_SIGNED) + _MAC_SIZE]
            body = payload[len(_SIGNED) + _MAC_SIZE:]
            if not payload.startswith(_SIGNED) or not hmac.compare_digest(mac, self._mac(redis_key, body)):
                return MISSING
        try:
            return self._serializer.loads(body)
        except Exception:
            return MISSING
