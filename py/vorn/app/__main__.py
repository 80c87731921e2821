import sys

from vorn.app._launch import main

sys.exit(main(sys.argv[1:]))
