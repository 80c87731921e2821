import importlib.util
import json
import os
import select
import subprocess
import sys
import urllib.error
import urllib.request

import pytest

from shop.cart import Cart
from shop.catalog import Catalog

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture(scope="session")
def catalog():
    return Catalog()


@pytest.fixture
def cart(catalog):
    return Cart(catalog)


def launcher():
    """The server runs under vorn's launcher when vorn is installed, which links it to the
    test run; the launcher runs the script unchanged otherwise."""
    try:
        if importlib.util.find_spec("vorn.app") is not None:
            return [sys.executable, "-m", "vorn.app"]
    except ImportError:
        pass
    return [sys.executable]


class Client:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def get(self, path):
        headers = {}
        # The running test's context travels with the request (W3C baggage).
        if os.environ.get("BAGGAGE"):
            headers["baggage"] = os.environ["BAGGAGE"]
        request = urllib.request.Request(self.base + path, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                return response.status, json.loads(response.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())


@pytest.fixture(scope="session")
def server():
    proc = subprocess.Popen([*launcher(), os.path.join(ROOT, "server.py")], cwd=ROOT,
                            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    try:
        ready, _, _ = select.select([proc.stdout], [], [], 60)
        line = proc.stdout.readline() if ready else ""
        if not line.startswith("listening on "):
            pytest.fail(f"the server did not start: {line!r}")
        yield Client(int(line.split()[-1]))
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()
