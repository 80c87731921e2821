"""Compares our Cobertura report with coverage.py's for the same run.

Per file name: the same (number, hits) pairs and line rates within 5e-5 (ours has four
decimals, coverage.py's four significant digits); at the root the same line counts and
rate; every branch and complexity figure 0 in both. Prints each difference, exits 1 on any.
"""
import sys
import xml.etree.ElementTree as ET


def read(path):
    root = ET.parse(path).getroot()
    files = {}
    for cls in root.iter("class"):
        lines = {(int(l.get("number")), int(l.get("hits"))) for l in cls.iter("line")}
        files[cls.get("filename")] = (lines, float(cls.get("line-rate")), cls)
    return root, files


def main(ours_path, theirs_path):
    problems = []
    ours, our_files = read(ours_path)
    theirs, their_files = read(theirs_path)
    if set(our_files) != set(their_files):
        problems.append(f"files: ours {sorted(our_files)} theirs {sorted(their_files)}")
    for name in sorted(set(our_files) & set(their_files)):
        (ol, orate, ocls), (tl, trate, tcls) = our_files[name], their_files[name]
        if ol != tl:
            problems.append(f"{name}: lines ours {sorted(ol)} theirs {sorted(tl)}")
        if abs(orate - trate) >= 5e-5:
            problems.append(f"{name}: line-rate ours {orate} theirs {trate}")
        for cls in (ocls, tcls):
            if float(cls.get("branch-rate")) != 0 or float(cls.get("complexity")) != 0:
                problems.append(f"{name}: branch-rate or complexity not 0")
    for key in ("lines-valid", "lines-covered"):
        if ours.get(key) != theirs.get(key):
            problems.append(f"root {key}: ours {ours.get(key)} theirs {theirs.get(key)}")
    if abs(float(ours.get("line-rate")) - float(theirs.get("line-rate"))) >= 5e-5:
        problems.append(f"root line-rate: ours {ours.get('line-rate')} theirs {theirs.get('line-rate')}")
    for doc, label in ((ours, "ours"), (theirs, "theirs")):
        for key in ("branch-rate", "branches-valid", "branches-covered", "complexity"):
            if float(doc.get(key)) != 0:
                problems.append(f"root {key} of {label}: {doc.get(key)}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
