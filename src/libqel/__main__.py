"""``python -m libqel``: the same as the ``libqel`` command."""

import sys

from libqel._command import main

sys.exit(main())
