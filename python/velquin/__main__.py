"""``python -m velquin``: the same as the ``velquin`` command."""

import sys

from velquin._cli import main

sys.exit(main())
