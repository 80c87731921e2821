"""The line format."""
import re

LINE = re.compile(r"^(?P<level>[A-Za-z]+):(?P<logger>[\w.]+): (?P<message>.*)$")
