"""Values as plain data: ``to_dict`` turns results into JSON-ready dicts and lists, and
``from_dict`` makes them again, so that results survive a JSON file, a log line or a
process boundary."""

from __future__ import annotations

import dataclasses
import os
import typing
from typing import Any, Mapping, TypeVar

import _velquin

__all__ = ["to_dict", "from_dict"]

_T = TypeVar("_T")

_VALUE_CLASSES = tuple(
    getattr(_velquin, name) for name in _velquin.__all__ if name.startswith("Py")
)


def _is_value(obj: object) -> bool:
    return type(obj) in _VALUE_CLASSES


def to_dict(value: Any) -> Any:
    """Returns ``value`` as plain data: dicts, lists, str, int, float, bool and None.

    Accepts every result class (``PyOutcome``, ``PyEvent``, ...), the request classes of
    this package, and lists and dicts of them. The output can be written with
    ``json.dumps`` and turned back into the value with ``from_dict``.
    """
    if _is_value(value):
        return _velquin._value_state(value)
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {f.name: to_dict(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, (list, tuple)):
        return [to_dict(element) for element in value]
    if isinstance(value, Mapping):
        return {str(key): to_dict(element) for key, element in value.items()}
    if isinstance(value, os.PathLike):
        return os.fspath(value)
    if value is None or isinstance(value, (str, int, float, bool)):
        return value
    raise TypeError(f"to_dict() cannot convert a {type(value).__name__} to plain data")


def from_dict(cls: type[_T], data: Mapping[str, Any]) -> _T:
    """Builds a ``cls`` from plain data, the inverse of ``to_dict``.

    ``cls`` is a result class (``velquin.PyOutcome``, ...) or a request class of this
    package. Fields left out take their empty value, so a value can also be written by
    hand, e.g. ``from_dict(PyOutcome, {"error": {"kind": "process", "message": "lost"}})``.
    A field of the wrong type raises TypeError, an unknown field ValueError; both name the
    field.
    """
    if not isinstance(data, Mapping):
        raise TypeError(f"from_dict() needs a dict of fields, got {type(data).__name__}")
    if cls in _VALUE_CLASSES:
        result: _T = _velquin._value_from_state(cls.__name__, dict(data))
        return result
    if isinstance(cls, type) and dataclasses.is_dataclass(cls) and cls.__module__.startswith("velquin"):
        return _dataclass_from_dict(cls, data)
    accepted = ", ".join(sorted(c.__name__ for c in _VALUE_CLASSES))
    raise TypeError(
        f"from_dict() cannot build a {getattr(cls, '__name__', cls)!r}; it builds the "
        f"result classes ({accepted}) and this package's request classes"
    )


def _dataclass_from_dict(cls: type[_T], data: Mapping[str, Any]) -> _T:
    fields = {f.name: f for f in dataclasses.fields(cls)}  # type: ignore[arg-type]
    unknown = [key for key in data if key not in fields]
    if unknown:
        raise ValueError(
            f"{cls.__name__}: unknown field {unknown[0]!r} (fields: {', '.join(fields)})"
        )
    hints = typing.get_type_hints(cls)
    arguments = {key: _field_value(hints.get(key), value) for key, value in data.items()}
    return cls(**arguments)


def _field_value(hint: Any, value: Any) -> Any:
    """Nested request records (``ConfigOverride`` in ``Request.config``) from dicts."""
    for argument in typing.get_args(hint) or ():
        for inner in typing.get_args(argument) or (argument,):
            if dataclasses.is_dataclass(inner) and isinstance(value, list):
                return [from_dict(inner, v) if isinstance(v, Mapping) else v for v in value]
    return value
