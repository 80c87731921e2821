def test_health(server):
    assert server.get("/health") == (200, {"status": "ok", "products": 6})


def test_product(server):
    status, body = server.get("/product?sku=T600")
    assert (status, body["name"], body["in_stock"]) == (200, "Green tea", True)


def test_unknown_product(server):
    assert server.get("/product?sku=Z999") == (404, {"error": "unknown product Z999"})


def test_search(server):
    assert server.get("/search?q=tea") == (200, {"skus": ["T600"]})


def test_quote(server):
    assert server.get("/quote?sku=A100&qty=3") == (200, {"total_cents": 432, "total": "4.32"})


def test_quote_with_vip_discount(server):
    assert server.get("/quote?sku=C300&qty=2&discount=vip")[1]["total_cents"] == 2610


def test_quote_beyond_stock(server):
    assert server.get("/quote?sku=E500&qty=6") == (400, {"error": "only 5 of E500 in stock"})


def test_unknown_route(server):
    assert server.get("/refund")[0] == 404
