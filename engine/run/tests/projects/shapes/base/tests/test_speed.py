from shapes.speed import speed


def test_speed():
    assert speed() == "fast"
