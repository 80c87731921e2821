"""The application launcher: a process that a test starts (a server, a worker, a script) runs
its entry point under an application session, so that the code it serves counts for the test
that sent the request.

    python -m vorn.app script.py args...
    python -m vorn.app -m package.module args...

The session is made only when the process inherited a test's run context (the "BAGGAGE"
variable names "vorn.run_context") and the entry point belongs to the repository; otherwise
the entry point runs unchanged. `vorn_app.pth`, installed with the package, does the same at
the start of any interpreter of the environment without importing this package unless there is
a run context (pytest would warn of a module it cannot rewrite otherwise); the launcher's code
lives in `vorn.app._launch`.
"""
