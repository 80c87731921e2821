import no_such_client_library


def make_client():
    return no_such_client_library.Client()
