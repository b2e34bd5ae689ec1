"""Fixtures shared by the test modules."""

from __future__ import annotations

import sys
from typing import Any

import pytest


@pytest.fixture
def frequent_switches() -> Any:
    # Hand the interpreter between threads as often as it allows.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)
