import os

__path__.append(os.path.join(os.path.dirname(__file__), *[os.pardir] * 5, "vorn", "sensor"))
