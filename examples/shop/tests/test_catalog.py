import pytest

from shop.catalog import Catalog, UnknownProduct


def test_reads_every_product(catalog):
    assert len(catalog) == 6


def test_get_by_sku(catalog):
    product = catalog.get("C300")
    assert (product.name, product.price_cents, product.tags) == ("Coffee beans", 1450, ("drink", "roast"))


def test_unknown_sku(catalog):
    with pytest.raises(UnknownProduct):
        catalog.get("Z999")


def test_search_ignores_case(catalog):
    assert [p.sku for p in catalog.search("COFFEE")] == ["C300"]


def test_search_matches_part_of_a_name(catalog):
    assert sorted(p.sku for p in catalog.search("nan")) == ["B200"]


def test_search_without_match(catalog):
    assert catalog.search("durian") == []


def test_tagged(catalog):
    assert [p.sku for p in catalog.tagged("drink")] == ["C300", "T600"]


def test_in_stock_leaves_out_sold_out(catalog):
    assert "B200" not in [p.sku for p in catalog.in_stock()]


def test_cheapest(catalog):
    assert catalog.cheapest().sku == "B200"


def test_duplicate_sku_is_refused(tmp_path):
    data = tmp_path / "products.csv"
    data.write_text("sku,name,price_cents,stock,tags\nX1,One,1,1,a\nX1,Two,2,2,b\n")
    with pytest.raises(ValueError, match="listed twice"):
        Catalog(str(data))
