def test_client(client):
    assert client is not None
