"""The plugin's side of a scripted run: items without markers, and session hooks whose
master collects the reports and whose workers run a given function."""
import types


class Item:
    def __init__(self, nodeid):
        self.nodeid = nodeid

    def get_closest_marker(self, name):
        return None


class Hooks:
    def __init__(self, run_task):
        self.reports = []
        self.run_task = run_task

    def start_master(self):
        return types.SimpleNamespace(master_item_finished=lambda report, *_: report and self.reports.append(report))

    def start_vassal(self):
        return types.SimpleNamespace(
            init_worker=lambda num, respawned: None,
            close_worker=lambda: None,
            start_worker_task=lambda item: ("slug", []),
            run_worker_task=self.run_task,
            finish_worker_batch=lambda: None,
        )
