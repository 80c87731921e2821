"""The pytest plugin of the vorn distribution (entry point pytest11 "vorn"). Its hooks arrive
with the session classes; until then loading it changes nothing in a pytest run."""
