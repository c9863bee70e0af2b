"""The objects made once per event (PyEvent, PyItem, PyModelUsage, PyUsage, PyFileChange,
PyRunEvent) as Python objects: what they refuse, how they die, and how native functions
that take them tell them apart. Their fields, values and docs are covered elsewhere."""

from __future__ import annotations

import sys
import weakref

import pytest

import _velquin
import velquin

ITEM_EVENT = {
    "type": "item.completed", "run_id": "run-1", "thread_id": "thread-1", "raw": "{}",
    "item": {"id": "edit", "type": "file_change", "changes": [{"path": "a.txt", "kind": "add"}]},
}
TURN_EVENT = {
    "type": "turn.completed", "run_id": "run-1", "thread_id": "thread-1", "raw": "{}",
    "usage": {"input_tokens": 1, "model_usage": {"m1": {"input_tokens": 5}}},
}


def samples() -> dict[str, object]:
    """One object of each per-event class, made from plain data (no process needed)."""
    item_event = velquin.from_dict(_velquin.PyEvent, ITEM_EVENT)
    usage = velquin.from_dict(_velquin.PyEvent, TURN_EVENT).usage
    return {
        "PyEvent": item_event,
        "PyItem": item_event.item,
        "PyFileChange": item_event.item.changes[0],
        "PyUsage": usage,
        "PyModelUsage": usage.model_usage["m1"],
        "PyRunEvent": velquin.from_dict(_velquin.PyRunEvent,
                                        {"run_id": "run-1", "index": 2, "event": ITEM_EVENT}),
    }


NAMES = list(samples())


def properties(cls: type) -> list[str]:
    return [name for name, member in vars(cls).items() if isinstance(member, property)]


def test_the_samples_are_of_their_class():
    assert {name: type(value).__name__ for name, value in samples().items()} == {n: n for n in NAMES}


@pytest.mark.parametrize("name", NAMES)
def test_python_can_neither_make_nor_extend_them(name):
    value = samples()[name]
    cls = type(value)
    refused = [
        (TypeError, lambda: cls()),
        # Allocating without a constructor used to give an object holding nothing, whose
        # first property read crashed the interpreter.
        (TypeError, lambda: cls.__new__(cls)),
        (TypeError, lambda: object.__new__(cls)),
        (TypeError, lambda: type("Sub", (cls,), {})),
        (AttributeError, lambda: setattr(value, "extra", 1)),
        (AttributeError, lambda: value.__dict__),
        (AttributeError, lambda: setattr(value, properties(cls)[0], 1)),
        (AttributeError, lambda: delattr(value, properties(cls)[0])),
    ]
    for exception, attempt in refused:
        with pytest.raises(exception):
            attempt()


@pytest.mark.parametrize("name", NAMES)
def test_a_getter_refuses_an_object_of_another_class(name):
    objects = samples()
    cls = type(objects[name])
    others = [value for other, value in objects.items() if other != name] + [None, 5]
    for attribute in properties(cls):
        getter = vars(cls)[attribute].fget
        getter(objects[name])
        for other in others:
            with pytest.raises(TypeError):
                getter(other)


@pytest.mark.parametrize("name", NAMES)
def test_dead_objects_release_their_type_and_weak_references(name):
    value = samples()[name]
    cls = type(value)
    reference = weakref.ref(value)
    assert reference() is value
    del value
    assert reference() is None

    before = sys.getrefcount(cls)
    many = [samples()[name] for _ in range(1000)]
    assert sys.getrefcount(cls) >= before + 1000  # every instance holds its type
    del many
    assert sys.getrefcount(cls) == before


def test_native_functions_take_exactly_events_where_they_ask_for_events():
    objects = samples()
    event = objects["PyEvent"]
    outcome = velquin.from_dict(_velquin.PyOutcome, {})
    assert _velquin._outcome_with_events(outcome, (event, event)).result.events == [event, event]
    for wrong in [name for name in NAMES if name != "PyEvent"]:
        with pytest.raises(TypeError):
            _velquin._outcome_with_events(outcome, [event, objects[wrong]])
        with pytest.raises(TypeError):
            _velquin._pack_events([event, objects[wrong]])


def test_nested_objects_outlive_the_object_they_came_from():
    event = velquin.from_dict(_velquin.PyEvent, ITEM_EVENT)
    change = event.item.changes[0]
    run_event = velquin.from_dict(_velquin.PyRunEvent,
                                  {"run_id": "run-1", "index": 2, "event": ITEM_EVENT})
    inner = run_event.event
    del event, run_event
    assert (change.path, change.kind) == ("a.txt", "add")
    assert inner.item.changes[0] == change
