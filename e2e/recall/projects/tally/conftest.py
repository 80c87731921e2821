# At the root: pytest puts this folder on sys.path while collecting, so the tests import this
# tree's `tally` rather than the copies installed on the machine.
