"""``python -m libqel``: the same as the ``libqel`` command."""

import sys

from libqel._cli import main

sys.exit(main())
