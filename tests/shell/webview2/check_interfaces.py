#!/usr/bin/env python3
"""Compares the shell's own WebView2 declarations with the recorded interface facts: the
same interfaces, each with the recorded base and IID, and its methods named and ordered as
the facts' slots, from slot 3 up to the last one declared.

    check_interfaces.py <webview2_interfaces.txt> <webview2_api.h>
"""
import re
import sys


def read_facts(path):
    facts = {}
    current = None
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.split("#", 1)[0].rstrip()
        if not line:
            continue
        words = line.split()
        if words[0] == "interface" and len(words) == 4:
            current = words[1]
            facts[current] = {"iid": words[2].lower(), "base": words[3], "methods": []}
        elif current and len(words) == 2 and words[0].isdigit():
            slot = int(words[0])
            expected = 3 + len(facts[current]["methods"])
            if slot != expected:
                sys.exit(f"{path}:{number}: slot {slot} where {expected} belongs")
            facts[current]["methods"].append(words[1])
        else:
            sys.exit(f"{path}:{number}: not a fact: {line}")
    return facts


def iid_text(numbers):
    values = [int(n, 16) for n in numbers]
    head = f"{values[0]:08x}-{values[1]:04x}-{values[2]:04x}"
    tail = "".join(f"{v:02x}" for v in values[3:])
    return f"{head}-{tail[:4]}-{tail[4:]}"


def read_header(path):
    text = re.sub(r"//[^\n]*", "", open(path, encoding="utf-8").read())
    declared = {}
    for match in re.finditer(r"struct\s+(\w+)\s*:\s*public\s+(\w+)\s*\{(.*?)\};", text, re.S):
        name, base, body = match.groups()
        methods = re.findall(r"virtual\s+HRESULT\s+STDMETHODCALLTYPE\s+(\w+)\s*\(", body)
        others = re.sub(r"virtual\s+HRESULT\s+STDMETHODCALLTYPE\s+\w+\s*\([^;]*\)\s*=\s*0\s*;",
                        "", body, flags=re.S)
        declared[name] = {"base": base, "methods": methods, "stray": others.strip()}
    for match in re.finditer(r"__CRT_UUID_DECL\(\s*(\w+)\s*,([^)]*)\)", text):
        name = match.group(1)
        numbers = [n.strip() for n in match.group(2).split(",")]
        if name in declared and len(numbers) == 11:
            declared[name]["iid"] = iid_text(numbers)
    return declared


def compare(facts, declared):
    problems = []
    for name in sorted(set(facts) - set(declared)):
        problems.append(f"{name}: in the facts, not declared")
    for name in sorted(set(declared) - set(facts)):
        problems.append(f"{name}: declared, not in the facts")
    for name in sorted(set(facts) & set(declared)):
        fact, decl = facts[name], declared[name]
        if decl["base"] != fact["base"]:
            problems.append(f"{name}: base {decl['base']}, the facts say {fact['base']}")
        if decl.get("iid") != fact["iid"]:
            problems.append(f"{name}: IID {decl.get('iid')}, the facts say {fact['iid']}")
        if decl["stray"]:
            problems.append(f"{name}: holds more than its methods: {decl['stray'][:60]}")
        for slot, method in enumerate(decl["methods"], 3):
            published = fact["methods"][slot - 3] if slot - 3 < len(fact["methods"]) else None
            if method != published:
                problems.append(f"{name}: slot {slot} declared {method}, the facts say {published}")
    return problems


def main():
    facts = read_facts(sys.argv[1])
    declared = read_header(sys.argv[2])
    problems = compare(facts, declared)
    for problem in problems:
        print(problem)
    print(f"{len(facts)} interfaces in the facts, {len(declared)} declared, "
          f"{sum(len(d['methods']) for d in declared.values())} slots checked, "
          f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
