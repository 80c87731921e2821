from tally._util import PATTERN, squash
from tally.levels import ALIASES, LEVELS
from tally.patterns import LINE


def weight(name):
    name = name.lower()
    return LEVELS[ALIASES.get(name, name)]


def parse(line):
    m = LINE.match(line)
    if m is None:
        return None
    logger = m.group("logger")
    if not PATTERN.match(logger):
        return None
    return m.group("level").lower(), logger, squash(m.group("message"))


def summarize(lines, threshold="debug"):
    counts = {name: 0 for name in LEVELS}
    floor = weight(threshold)
    for line in lines:
        parsed = parse(line)
        if parsed is None or weight(parsed[0]) < floor:
            continue
        name = ALIASES.get(parsed[0], parsed[0])
        counts[name] += 1
    return counts
