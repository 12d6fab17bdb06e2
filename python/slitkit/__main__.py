"""``python3 -m slitkit``: the command line (see slitkit.cli)."""

import sys

from .cli import main

sys.exit(main())
