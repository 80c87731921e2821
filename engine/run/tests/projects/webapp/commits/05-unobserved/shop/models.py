class Model:
    SEP = "/"
    table = None

    def __init__(self, **fields):
        # kept as given: labels read them lazily
        self.fields = fields

    def label(self):
        return f"{self.table}{self.SEP}{self.fields.get('name', '')}"


class Legacy:
    SEP = ":"

    def __init__(self, **fields):
        self.fields = fields

    def label(self):
        return "legacy"


class Product(Legacy):
    table = "product"
