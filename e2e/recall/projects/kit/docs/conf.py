"""Documentation settings; collected for doctests, holds none."""
import kit.zones

project = "kit"
