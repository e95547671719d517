"""python -m qevio: the qevio command."""

import sys

from qevio.cli import main

sys.exit(main())
