import sys

from pairscores._cli import main

sys.exit(main())
