"""The blocking bridge under several Python threads: waits release the interpreter
lock, one stream is shared by its takers, and cancel() is never held up by a waiter."""

from __future__ import annotations

import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from velquin import Request

pytestmark = pytest.mark.timeout(180)


def test_two_threads_share_one_stream(runner):
    session = runner.start(Request(prompt="events 400"))
    taken: list[list[str]] = [[], []]

    def drain(slot: int) -> None:
        for event in session:
            taken[slot].append(event.raw)

    threads = [threading.Thread(target=drain, args=(slot,)) for slot in (0, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    everything = [event.raw for event in session.wait().result.events]
    assert len(everything) == 403
    assert not set(taken[0]) & set(taken[1])
    assert sorted(taken[0] + taken[1]) == sorted(everything)
    # Each taker saw its share in stream order.
    for share in taken:
        assert share == [raw for raw in everything if raw in set(share)]


def test_wait_in_one_thread_cancel_in_another(runner):
    session = runner.start(Request(prompt="hang"))
    assert session.next_event().type == "thread.started"
    with ThreadPoolExecutor(max_workers=1) as pool:
        waiting = pool.submit(session.wait)
        session.cancel()
        outcome = waiting.result()
    assert outcome.error.kind == "cancelled"


def test_blocked_next_event_does_not_block_cancel_or_thread_id(runner):
    session = runner.start(Request(prompt="hang"))
    assert [session.next_event().type for _ in range(2)] == ["thread.started", "turn.started"]
    with ThreadPoolExecutor(max_workers=1) as pool:
        # The stand-in now prints nothing more: this taker blocks until the run ends.
        draining = pool.submit(lambda: list(session))
        assert session.thread_id() == "thread-1"
        assert session.id.startswith("run-")
        session.cancel()
        assert draining.result() == []
    assert session.wait().error.kind == "cancelled"
    assert session.next_event() is None


def test_eight_waiting_threads_leave_a_ninth_responsive(runner):
    sessions = [runner.start(Request(prompt="hang")) for _ in range(8)]
    for session in sessions:
        assert session.next_event().type == "thread.started"
    with ThreadPoolExecutor(max_workers=8) as pool:
        waits = [pool.submit(session.wait) for session in sessions]
        # This thread still runs Python and whole runs while eight threads wait.
        assert runner.run(Request(prompt="echo still here")).result.final_message == (
            "echo still here")
        assert all(session.thread_id() == "thread-1" for session in sessions)
        assert not any(wait.done() for wait in waits)
        for session in sessions:
            session.cancel()
        kinds = [wait.result().error.kind for wait in waits]
    assert kinds == ["cancelled"] * 8


def test_group_stream_shared_by_two_threads(runner):
    group = runner.run_many([Request(prompt="events 100")] * 3, max_concurrent=3)
    taken: list[list[tuple[int, str]]] = [[], []]

    def drain(slot: int) -> None:
        for event in group:
            taken[slot].append((event.index, event.event.raw))

    threads = [threading.Thread(target=drain, args=(slot,)) for slot in (0, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(taken[0]) + len(taken[1]) == 3 * 103
    assert not set(taken[0]) & set(taken[1])
    assert [len(r.result.events) for r in group.wait()] == [103, 103, 103]
