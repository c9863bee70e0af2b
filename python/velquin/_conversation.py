"""Conversations: one agent process kept alive across turns (``Runner.converse``).

The rules live in :class:`ConversationEngine`, which never waits: it is the run engine
(the conversation's events and final outcome are a run's) plus what a conversation adds,
collected as each batch of events is taken: the permission questions the agent put and
the turns that ended. The blocking and the async front ends differ only in how they wait
and in how they call the ``on_permission`` callback (an async one is awaited, within its
time limit).
"""

from __future__ import annotations

from collections import deque
from dataclasses import dataclass, field
from typing import Any, Deque, List, Optional, Tuple

import _velquin

from ._engine import RunEngine
from ._timeouts import NO_LIMIT

__all__ = ["Allow", "Deny", "PermissionRequest", "Turn", "ConversationError", "ConversationEngine"]


@dataclass(frozen=True)
class Allow:
    """``on_permission``'s answer: the agent may use the tool as it asked."""


@dataclass(frozen=True)
class Deny:
    """``on_permission``'s answer: the agent may not; ``reason`` is given to it."""

    reason: str = ""


@dataclass(frozen=True)
class PermissionRequest:
    """A question the agent puts before it uses a tool. Texts are empty where the agent
    did not say."""

    id: str  #: the protocol's own handle
    kind: str  #: "command", "file_change", "tool" or "permissions"
    tool: str  #: the tool's name ("Bash", "Write"), when the agent names one
    command: str  #: the command line, for a command
    arguments: str  #: the tool's input or the request's details, as JSON text
    cwd: str  #: the working directory the agent gave
    reason: str  #: the agent's own reason for asking
    raw: str  #: the whole line the question came in


@dataclass(frozen=True)
class Turn:
    """How one turn of a conversation ended."""

    number: int  #: 1 for the first turn
    final_message: str
    usage: _velquin.PyUsage
    error: Optional[str]  #: a failed (or interrupted) turn: what the agent said
    interrupted: bool  #: the caller interrupted it
    #: ids of the turn's permission questions denied because no answer came in time
    unanswered: List[str] = field(default_factory=list)
    #: the turn's events (empty with ``keep_events=False``)
    events: List[_velquin.PyEvent] = field(default_factory=list)


_TURN_ENDS = ("turn.completed", "turn.failed")


class ConversationError(RuntimeError):
    """A step the conversation cannot take now: ``send`` after the conversation was
    closed or ended, a second ``interrupt``, an ``interrupt`` with no turn running."""


def decision_of(returned: object) -> Tuple[bool, str]:
    """(allow, reason) of what ``on_permission`` returned; TypeError for anything else
    than ``Allow()`` or ``Deny(...)``."""
    if isinstance(returned, Allow):
        return True, ""
    if isinstance(returned, Deny):
        return False, returned.reason
    raise TypeError("on_permission must return velquin.Allow() or velquin.Deny(reason), "
                    f"not {type(returned).__name__}")


class ConversationEngine(RunEngine):
    """A conversation: the run engine over its events, and the steps it adds."""

    def __init__(self, conversation: Any, session: _velquin.Session, agent: str,
                 executable: Optional[str], permission_time_limit: float) -> None:
        super().__init__(session, agent, True, NO_LIMIT, executable)
        self.conversation = conversation
        self.permission_time_limit = permission_time_limit
        self.questions: Deque[PermissionRequest] = deque()  # put, not yet answered
        self.turns: Deque[Turn] = deque()  # ended, not yet waited for
        self.ended_turns: List[Turn] = []
        self.callback_error: Optional[BaseException] = None
        self.closed = False
        self._turn_ends_handed_out = 0  # turn.completed / turn.failed events given out

    def handed_out(self, event: Optional[_velquin.PyEvent]) -> None:
        """Notes an event the front end gives out (to its caller or to ``wait_turn``)."""
        if event is not None and event.type in _TURN_ENDS:
            self._turn_ends_handed_out += 1

    def ended_turn(self) -> Optional[Turn]:
        """The next turn for ``wait_turn`` once the event that ends it was given out: a
        turn waited for takes its own events with it, up to its end."""
        already_returned = len(self.ended_turns) - len(self.turns)
        if self.turns and self._turn_ends_handed_out > already_returned:
            return self.turns.popleft()
        return None

    # The questions and turn ends are handed over before the lines that carry them, so
    # the batch that holds those lines finds them here.
    def _take_events(self, seconds: float) -> Optional[List[_velquin.PyEvent]]:
        events = super()._take_events(seconds)
        for question in self.conversation._questions():
            self.questions.append(PermissionRequest(**question))
        for ended in self.conversation._turns():
            turn = Turn(**ended)
            self.turns.append(turn)
            self.ended_turns.append(turn)
        return events

    def send(self, text: str) -> None:
        if not isinstance(text, str):
            raise TypeError(f"send() takes the message as a str, not {type(text).__name__}")
        self._step(self.conversation._send(text) if not self.closed else "the conversation is closed")

    def interrupt(self) -> None:
        self._step(self.conversation._interrupt() if not self.closed else "the conversation is closed")

    @staticmethod
    def _step(error: Optional[str]) -> None:
        if error is not None:
            raise ConversationError(error)

    def answer(self, question: PermissionRequest, returned: object = None,
               error: Optional[BaseException] = None) -> None:
        """Answers ``question`` with what the callback returned, or denies it for the
        callback's ``error`` (raised, timed out, or a wrong return), which the caller gets
        at its next step."""
        allow, reason = False, ""
        if error is None:
            try:
                allow, reason = decision_of(returned)
            except TypeError as wrong:
                error = wrong
        if error is not None:
            allow, reason = False, f"the permission callback failed: {error}"
            self._keep_error(error)
        late = self.conversation._answer(question.id, allow, reason)
        if late is not None and error is None:
            self._keep_error(TimeoutError(f"on_permission answered too late: {late}"))

    def _keep_error(self, error: BaseException) -> None:
        if self.callback_error is None:
            self.callback_error = error

    def raise_callback_error(self) -> None:
        error, self.callback_error = self.callback_error, None
        if error is not None:
            raise error

    def stop(self) -> None:
        """Closes the conversation: the agent's tree is stopped as a cancel does, and a
        conversation closed between turns ends without error."""
        self.closed = True
        if self.final is None and self.native._wait(0) is None:
            self.conversation.cancel()

    def abandon(self) -> None:
        self.stop()
