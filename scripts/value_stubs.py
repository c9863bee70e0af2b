"""Writes the value classes of python/_velquin.pyi from the module's field tables.

The native module describes each value class once (python/src/value_fields.h) and hands
the descriptions out through ``_velquin._value_classes()``. This script renders them as
stub classes between the two marker lines of the stub file, so the stub cannot drift from
the module: tests/python/test_stubs.py fails whenever the file differs from what this
script writes.

    python scripts/value_stubs.py          # rewrite the stub's value classes
    python scripts/value_stubs.py --check  # exit 1 if the stub is not what it would write
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import Any, List, Sequence, Tuple

STUB = Path(__file__).resolve().parents[1] / "python" / "_velquin.pyi"
BEGIN = ("# The value classes: written by scripts/value_stubs.py from the module's field tables\n"
         "# (python/src/value_fields.h). Change the tables, then run the script.\n")
END = "# End of the value classes written by scripts/value_stubs.py.\n"

Field = Tuple[str, str, str]


def docstring(text: str, indent: str) -> str:
    # A closing quote right before the three that end the docstring would end it early.
    if text.endswith('"'):
        text = text[:-1] + '\\"'
    return f'{indent}"""{text}"""\n'


def stub_class(name: str, doc: str, fields: Sequence[Field]) -> str:
    lines = [f"@final\nclass {name}:\n", docstring(doc, "    "), "\n"]
    for field, type_text, field_doc in fields:
        lines.append(f"    @property\n    def {field}(self) -> {type_text}:\n")
        lines.append(docstring(field_doc, "        "))
    return "".join(lines)


def value_classes_text(classes: Sequence[Tuple[str, str, Sequence[Field]]]) -> str:
    return BEGIN + "\n" + "\n".join(stub_class(*cls) for cls in classes) + "\n" + END


def with_value_classes(stub: str, classes: Any) -> str:
    """``stub`` with the text between the markers replaced by the value classes."""
    start = stub.index(BEGIN)
    end = stub.index(END) + len(END)
    return stub[:start] + value_classes_text(classes) + stub[end:]


def main(arguments: List[str]) -> int:
    import _velquin

    current = STUB.read_text()
    wanted = with_value_classes(current, _velquin._value_classes())
    if "--check" in arguments:
        if current != wanted:
            print(f"{STUB} differs from the field tables; run scripts/value_stubs.py")
            return 1
        return 0
    STUB.write_text(wanted)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
