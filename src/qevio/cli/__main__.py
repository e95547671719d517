"""python -m qevio.cli: the qevio command."""

import sys

from qevio.cli.main import main

sys.exit(main())
