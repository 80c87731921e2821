import pytest


@pytest.fixture
def fx_b():
    return 2


@pytest.fixture
def fx_a(fx_b):
    return 1


def test_plain(fx_a):
    pass


@pytest.mark.flaky(reruns=2)
def test_reruns_2():
    pass


@pytest.mark.flaky(max_runs=4)
def test_max_runs_4():
    pass


@pytest.mark.flaky
def test_flaky_plain():
    pass


@pytest.mark.flaky(reruns=255)
def test_reruns_255():
    pass


@pytest.mark.flaky(reruns=254)
def test_reruns_254():
    pass


@pytest.mark.vorn_flaky
def test_vorn_flaky_no_tail():
    pass


@pytest.mark.vorn_flaky(tail_run=0)
def test_tail_run_0():
    pass


@pytest.mark.vorn_node_mutex
@pytest.mark.vorn_main_worker
def test_both_mutex():
    pass


@pytest.mark.vorn_main_worker
def test_main_worker():
    pass


@pytest.mark.timeout(-3)
def test_timeout_negative():
    pass


@pytest.mark.timeout(None)
def test_timeout_none():
    pass


@pytest.mark.timeout(timeout=2.5)
def test_timeout_kw():
    pass


@pytest.mark.xdist_group
def test_xdist_default():
    pass


@pytest.mark.xdist_group(name="g1")
@pytest.mark.vorn_group("vg")
def test_vorn_group_wins():
    pass


class TestInClass:
    pytestmark = [pytest.mark.vorn_group("cls"), pytest.mark.flaky(reruns=1)]

    @pytest.mark.flaky(reruns=5)
    def test_closest(self):
        pass


@pytest.mark.flaky(reruns=256)
def test_reruns_256():
    pass


@pytest.mark.timeout(1e300)
def test_timeout_huge():
    pass
