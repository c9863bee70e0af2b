"""What a user reads: help(), docstrings, version and license."""

from __future__ import annotations

import pydoc
import re
from importlib import metadata
from pathlib import Path

import pytest

import _velquin
import velquin

VALUE_CLASSES = [name for name in _velquin.__all__ if name.startswith("Py")]


@pytest.mark.parametrize("name", VALUE_CLASSES)
def test_every_property_explains_itself(name):
    cls = getattr(_velquin, name)
    for attribute, member in vars(cls).items():
        if isinstance(member, property):
            assert member.__doc__ and member.__doc__.endswith("."), f"{name}.{attribute}"


def test_help_shows_the_api_and_nothing_borrowed():
    text = pydoc.render_doc(velquin, renderer=pydoc.plaintext)
    module_level = re.split(r"\nCLASSES\n", text)[0] + text.split("\nFUNCTIONS\n")[1]
    for borrowed in ("dataclass", "Dict", "List", "Optional", "field(", "_metadata"):
        assert borrowed not in module_level, borrowed
    for name in ("raise_for_error", "to_dict", "from_dict"):
        assert f"\n    {name}(" in text


def test_docstrings_of_the_package_use_no_link_syntax():
    for name in velquin.__all__:
        if name in _velquin.__all__:
            continue  # the native module's documented texts are kept as they are
        doc = getattr(velquin, name).__doc__ or ""
        assert "[`" not in doc, name


def test_version_and_license():
    assert velquin.__version__ == metadata.version("velquin")
    info = metadata.metadata("velquin")
    assert "License :: OSI Approved :: MIT License" in info.get_all("Classifier")
    license_text = (Path(__file__).resolve().parents[2] / "LICENSE").read_text()
    assert license_text.startswith("MIT License") and "velquin developers" in license_text
