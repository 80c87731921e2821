"""vorn: test selection and acceleration for pytest runs."""
