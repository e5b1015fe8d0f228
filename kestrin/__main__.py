"""``python -m kestrin``: the package's commands."""

import sys

from kestrin._replay import main

if __name__ == "__main__":
    sys.exit(main())
