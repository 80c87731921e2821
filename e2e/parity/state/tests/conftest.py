# A heap of long-lived objects built at collection, as a large project's imports build one.
HEAP = [{"n": i, "items": [i]} for i in range(400_000)]
