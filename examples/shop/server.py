"""The shop's quote service: JSON over HTTP on 127.0.0.1.

    python server.py [--port N]        (the tests start it as: python -m vorn.app server.py)

Prints "listening on PORT" once it accepts requests; stops on SIGTERM.
"""

import argparse
import json
import signal
import sys
from http.server import BaseHTTPRequestHandler, HTTPServer
from urllib.parse import parse_qs, urlsplit

from shop.cart import Cart
from shop.catalog import Catalog, UnknownProduct
from shop.pricing import format_cents


def handle_health(catalog, query):
    return 200, {"status": "ok", "products": len(catalog)}


def handle_product(catalog, query):
    product = catalog.get(query.get("sku", ""))
    return 200, {"sku": product.sku, "name": product.name, "price_cents": product.price_cents,
                 "in_stock": product.stock > 0}


def handle_search(catalog, query):
    return 200, {"skus": [p.sku for p in catalog.search(query.get("q", ""))]}


def handle_quote(catalog, query):
    cart = Cart(catalog, discount=query.get("discount", "none"))
    cart.add(query.get("sku", ""), int(query.get("qty", "1")))
    total = cart.total()
    return 200, {"total_cents": total, "total": format_cents(total)}


ROUTES = {"/health": handle_health, "/product": handle_product, "/search": handle_search, "/quote": handle_quote}


class Handler(BaseHTTPRequestHandler):
    catalog = None

    def do_GET(self):
        url = urlsplit(self.path)
        route = ROUTES.get(url.path)
        if route is None:
            status, body = 404, {"error": f"no route {url.path}"}
        else:
            query = {k: v[-1] for k, v in parse_qs(url.query).items()}
            try:
                status, body = route(self.catalog, query)
            except UnknownProduct as e:
                status, body = 404, {"error": f"unknown product {e.args[0]}"}
            except ValueError as e:
                status, body = 400, {"error": str(e)}
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format, *args):
        pass


def main(argv=None):
    parser = argparse.ArgumentParser(description="The shop's quote service.")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    args = parser.parse_args(argv)
    Handler.catalog = Catalog()
    server = HTTPServer(("127.0.0.1", args.port), Handler)
    # SystemExit unwinds serve_forever, so the socket closes and exit handlers run.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    print(f"listening on {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
