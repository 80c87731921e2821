try:
    from shapes.fast import speed
except ImportError:

    def speed():
        return "slow"
