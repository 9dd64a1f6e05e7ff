import sys

from lantaris.check.scan.command import main

sys.exit(main())
