"""Level names and their weights: tables only, read by the report through
`from tally.levels import …`."""

LEVELS = {
    "debug": 10,
    "info": 20,
    "warning": 30,
    "error": 40,
}
ALIASES = {"warn": "warning", "err": "error"}
