"""`python -m tarnwell`: the command line."""

import sys

from tarnwell.cli import main

sys.exit(main())
