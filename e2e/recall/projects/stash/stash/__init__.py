"""State filled on first use: each module keeps what its first caller computed."""
