"""``python -m kestrin``: the package's commands."""

import sys

from kestrin._replay import main

sys.exit(main())
