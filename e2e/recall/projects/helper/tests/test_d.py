import helper


def test_helper_holds_the_package():
    assert helper.pkg.__name__ == "pkg"
